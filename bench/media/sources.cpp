/*
 * Feeds video and sound to the library from capture devices, from a live encoder, or from frames
 * encoded beforehand. Camera and Microphone hand a device to the library and have a separate
 * start, while the feeds start their encoded input in the constructor. Their play then runs pace
 * on the calling thread, which sleeps until a frame is due, notes it and submits it. As play
 * returns only after the last frame, a connection has to be attached first to get the whole feed.
 */
#include "media/sources.h"

#include <qavra/audio_codec.h>

#include <array>
#include <future>
#include <thread>

#include "media/format.h"
#include "media/sound_probe.h"

namespace qavra::bench {
namespace {

// A zero byte is a loud sample in A-law, so quiet sound has to be filled with this code.
constexpr std::uint8_t kAlawSilence = 0xd5;

/// Notes each frame at the time it falls due, which is its time stamp counted from `start` before any jump.
template <typename Period, typename Submit>
void pace(Clock::time_point start, Clock::duration duration, Recorder& submitted, Submit submit,
          const Disturbance& disturbance = {}) {
  // `due` counts whole periods, so its count is the frame's index, and rounding to microseconds
  // does not add up: pictures fall at 33,333, 66,666 and 100,000.
  for (Period due{0}; due < duration; ++due) {
    const auto time = std::chrono::duration_cast<std::chrono::microseconds>(due);
    const bool after = time >= disturbance.at;
    // With `at` 10 s and `stall` 2 s, the frame due at 11 s sleeps until 12 s, when all of the
    // held ones go in a burst. Frames due from 12 s on keep their own times.
    const bool held = after && time < disturbance.at + disturbance.stall;
    const auto pts = time + (after ? disturbance.jump : 0us);
    std::this_thread::sleep_until(start + (held ? disturbance.at + disturbance.stall : time));
    // A held or late frame is still noted at its due time, so the wait counts as delay. The stamp
    // noted includes the jump, to match the one submitted.
    submitted.note_at(pts.count(), Milliseconds((start + time).time_since_epoch()).count());
    check(submit(due.count(), pts.count()), "submit a frame");
  }
}

}  // namespace

Handle<QavraVideoVin> make_vin() {
  return make(qavra_video_apple_create_avfoundation_vin, qavra_video_vin_destroy, "make a camera");
}

Camera::Camera()
    : vin_(make_vin()), input_(make(qavra_video_input_create, qavra_video_input_destroy, "make a video input")) {
  const QavraVideoInputOptions options{QAVRA_MEDIA_CODEC_H264, kWidth, kHeight, kFps, kBitrateKbps};
  check(qavra_video_input_set_options(input_.get(), &options), "set the video options");
  check(qavra_video_input_set_vin(input_.get(), vin_.get()), "set the camera");
}

// `captured` is kept by reference and must outlive the camera's callbacks.
void Camera::record(Recorder& captured) {
  // The preview is the first thing that the camera's callback serves.
  preview_.emplace([this, &captured](std::int64_t pts_us) {
    // The first picture seen sets the origin: stamps of 5,000,000 and 5,033,333 are noted as 0 and
    // 33,333.
    if (!origin_us_) origin_us_ = pts_us;
    captured.note(pts_us - *origin_us_);
  });
  check(qavra_video_input_attach_preview(input_.get(), preview_->output()), "attach the preview");
}

void Camera::attach(QavraConn* conn) {
  check(qavra_video_input_attach(input_.get(), conn, kStream), "attach the camera");
}

void Camera::start() { check(qavra_video_input_start(input_.get()), "start the camera"); }

Microphone::Microphone()
    : ain_(make(qavra_audio_apple_create_audio_toolbox_ain, qavra_audio_ain_destroy, "make a microphone")),
      input_(make(qavra_audio_input_create, qavra_audio_input_destroy, "make an audio input")) {
  const QavraAudioInputOptions options{
      .codec = QAVRA_MEDIA_CODEC_G711A, .sample_rate = QAVRA_AUDIO_SAMPLE_RATE_16000, .channels = 1, .aec = 1};
  check(qavra_audio_input_set_options(input_.get(), &options), "set the audio options");
  check(qavra_audio_input_set_ain(input_.get(), ain_.get()), "set the microphone");
}

void Microphone::attach(QavraConn* conn) {
  check(qavra_audio_input_attach(input_.get(), conn, kStream), "attach the microphone");
}

void Microphone::start() { check(qavra_audio_input_start(input_.get()), "start the microphone"); }

AudioFeed::AudioFeed(bool markers)
    : markers_(markers),
      input_(make(qavra_audio_encoded_input_create, qavra_audio_encoded_input_destroy, "make an audio input")) {
  check(qavra_audio_encoded_input_start(input_.get()), "start the audio");
}

void AudioFeed::attach(QavraConn* conn) {
  check(qavra_audio_encoded_input_attach(input_.get(), conn, kStream), "attach the audio");
}

void AudioFeed::play(Clock::time_point start, Clock::duration duration, const Disturbance& disturbance) {
  constexpr QavraAudioFormat kFormat{QAVRA_AUDIO_SAMPLE_RATE_8000, 1, 16};
  constexpr std::size_t kFrameSamples = kFormat.sample_rate_hz / SoundPeriod::period::den;
  // Silence, or a marker at the start of each marker spacing.
  const auto period = static_cast<std::size_t>(kMarkerSpacing / SoundPeriod(1));
  // One spacing of sound: 50 frames of 80 samples, a byte each in A-law, so 4000 bytes.
  std::vector<std::uint8_t> sound(period * kFrameSamples, kAlawSilence);
  if (markers_) {
    std::vector<std::int16_t> samples(period * kFrameSamples);
    const std::span<const std::int16_t> tone = marker();
    // Takes every sixth sample, 48,000 / 8,000, which turns 1920 samples into 320, or four frames.
    // The 1 kHz tone is far below the 4 kHz limit of the lower rate, so it needs no filter first.
    for (std::size_t i = 0; i * (kProbeRate / kFormat.sample_rate_hz) < tone.size(); ++i) {
      samples[i] = tone[i * (kProbeRate / kFormat.sample_rate_hz)];
    }
    const QavraAudioPcmFrame pcm{kFormat, static_cast<std::uint32_t>(samples.size()), 0, samples.data(),
                                 samples.size() * sizeof(std::int16_t)};
    QavraAudioEncodedFrame encoded{};
    check(qavra_audio_g711a_encode(&pcm, sound.data(), sound.size(), &encoded), "encode the markers");
  }
  pace<SoundPeriod>(
      start, duration, submitted_,
      [&](std::size_t index, std::int64_t pts_us) {
        // Frame 53 starts at byte 3 * 80 = 240. A-law codes each sample by itself, so the encoded
        // loop can be cut at any frame.
        const std::uint8_t* bytes = &sound[index % period * kFrameSamples];
        const QavraAudioEncodedFrame frame{QAVRA_MEDIA_CODEC_G711A, kFormat, pts_us, bytes, kFrameSamples};
        return qavra_audio_encoded_input_submit_frame(input_.get(), &frame);
      },
      disturbance);
}

// scene_ is the first member, so a missing scene throws before an encoder is made.
LiveVideo::LiveVideo()
    : encoder_(make(
          [](QavraVideoEncoder** out) {
            const QavraVideoEncoderConfig config{QAVRA_MEDIA_CODEC_H264,
                                                 QAVRA_VIDEO_BITSTREAM_FORMAT_H264_ANNEXB,
                                                 kWidth,
                                                 kHeight,
                                                 kFps,
                                                 kBitrateKbps,
                                                 QAVRA_VIDEO_PIXEL_FORMAT_NV12};
            return qavra_video_encoder_create(&config, out);
          },
          qavra_video_encoder_destroy, "make an encoder")),
      input_(make(qavra_video_encoded_input_create, qavra_video_encoded_input_destroy, "make a video input")) {
  check(qavra_video_encoded_input_start(input_.get()), "start the video");
}

void LiveVideo::attach(QavraConn* conn) {
  check(qavra_video_encoded_input_attach(input_.get(), conn, kStream), "attach the video");
}

void LiveVideo::play(Clock::time_point start, Clock::duration duration) {
  // One byte per pixel, 921,600, where 2 Mbit/s at 30 pictures a second averages about 8,333
  // bytes. Each encode is given the same buffer.
  std::vector<std::uint8_t> buffer(std::size_t{kWidth} * kHeight);
  pace<PicturePeriod>(start, duration, taken_, [&](std::size_t index, std::int64_t pts_us) {
    const QavraVideoPixelFrame picture = scene_.picture(index);
    QavraVideoEncodedFrame frame{};
    check(qavra_video_encoder_encode(encoder_.get(), &picture, buffer.data(), buffer.size(), &frame), "encode");
    // Scene::picture sets no time stamp, so the encoded frame gets the paced one, under which
    // taken_ has noted it.
    frame.pts_us = pts_us;
    return qavra_video_encoded_input_submit_frame(input_.get(), &frame);
  });
}

VideoFeed::VideoFeed()
    : input_(make(qavra_video_encoded_input_create, qavra_video_encoded_input_destroy, "make a video input")) {
  check(qavra_video_encoded_input_start(input_.get()), "start the video");
}

void VideoFeed::attach(QavraConn* conn) {
  check(qavra_video_encoded_input_attach(input_.get(), conn, kStream), "attach the video");
}

void VideoFeed::play(Clock::time_point start, Clock::duration duration, const Disturbance& disturbance) {
  pace<PicturePeriod>(
      start, duration, submitted_,
      [&](std::size_t index, std::int64_t pts_us) {
        // clip_ must not be empty, and its first frame must be a key frame, since each pass marks
        // that one as such.
        const auto& bytes = clip_[index % clip_.size()];
        const QavraVideoEncodedFrame frame{.codec = QAVRA_MEDIA_CODEC_H264,
                                           .bitstream_format = QAVRA_VIDEO_BITSTREAM_FORMAT_H264_ANNEXB,
                                           .width = kWidth,
                                           .height = kHeight,
                                           .pts_us = pts_us,
                                           .key_frame = index % clip_.size() == 0,
                                           .data = bytes.data(),
                                           .size = bytes.size()};
        return qavra_video_encoded_input_submit_frame(input_.get(), &frame);
      },
      disturbance);
}

void AvFeed::play(Clock::time_point start, Clock::duration duration, const Disturbance& disturbance) {
  // The sound needs a thread of its own: a deferred launch would play it only at get(), after the
  // pictures. Both share `start`, which keeps their stamps on one clock.
  auto sound = std::async(std::launch::async, [&] { audio.play(start, duration, disturbance); });
  video.play(start, duration, disturbance);
  // Rethrows what the audio threw. If the video throws first, the future's destructor waits for
  // the audio, so the references that the lambda captured stay valid.
  sound.get();
}

}  // namespace qavra::bench
