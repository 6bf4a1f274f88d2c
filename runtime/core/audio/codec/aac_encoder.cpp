/*
 * Encodes 16-bit PCM into raw AAC packets through FFmpeg, exactly one codec frame per call. The
 * streaming path, encode_next, keeps the encoder's state between calls, may give an empty result
 * while the encoder is still looking ahead, and works out which input's time belongs to each
 * packet. The one-shot path, encode_only, drains a temporary encoder to get a packet at once. Both
 * share send for the input and deliver for the output.
 */
#include <algorithm>
#include <optional>
#include <utility>

#include "audio/codec/codecs.h"
#include "audio/codec/ffmpeg_codec.h"
#include "audio/format.h"

using namespace qavra;
using namespace qavra::audio;

namespace {

// 32000 bit/s for mono and 64000 bit/s for stereo.
constexpr int64_t kBitRatePerChannel = 32000;
constexpr QavraError kFailed = QAVRA_ERROR_AUDIO_ENCODER_RUNTIME_FAILED;

bool is_aac_input(const QavraAudioPcmFrame* in) {
  return qavra_audio_is_valid_pcm_frame(in) && in->samples_per_channel == kAacFrameSamples;
}

void deinterleave(const QavraAudioPcmFrame& in, AVFrame& frame) {
  const uint32_t channels = in.format.channels;
  for (uint32_t channel = 0; channel < channels; ++channel) {
    auto* const plane = reinterpret_cast<float*>(frame.data[channel]);
    // The encoder takes one plane of floats per channel, so stereo samples 0, 2, 4 go to the first
    // plane and 1, 3, 5 to the second.
    for (size_t i = 0; i < kAacFrameSamples; ++i) plane[i] = in.data[i * channels + channel] / kFullScale;
  }
}

}  // namespace

struct QavraAudioAacEncoder {
 public:
  QavraError open(const QavraAudioFormat* format) {
    if (!qavra_audio_is_supported_format(format)) return QAVRA_ERROR_INVALID_ARGUMENT;
    format_ = *format;
    const AVCodec* const codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return kFailed;
    context_ = make_codec_context(codec, format_.sample_rate_hz, format_.channels);
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!context_ || !frame_ || !packet_) return QAVRA_ERROR_RESOURCE_EXHAUSTED;

    // The sample format and bit rate must be set before avcodec_open2, which reads them.
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context_->bit_rate = kBitRatePerChannel * format_.channels;
    // The encoder sets frame_size as it opens. Any other value would not fit send, which always
    // hands over kAacFrameSamples.
    if (avcodec_open2(context_.get(), codec, nullptr) < 0 || context_->frame_size != kAacFrameSamples) return kFailed;
    return QAVRA_ERROR_OK;
  }

  const QavraAudioFormat& format() const { return format_; }

  QavraError encode_next(const QavraAudioPcmFrame& in, std::span<uint8_t> out, QavraAudioEncodedFrame& out_frame) {
    if (const QavraError error = send(in)) return error;
    // Called only after the input was accepted, so a refused one does not shift the times, but
    // before the result is known, since an input without a packet still counts.
    const int64_t pts_us = advance_time(in.pts_us);
    const int result = avcodec_receive_packet(context_.get(), packet_.get());
    if (result != AVERROR(EAGAIN)) return deliver(result, pts_us, out, out_frame);
    // The encoder has taken the input but has no packet yet. The caller sees success with size 0
    // and must not treat that as a packet.
    out_frame = {.codec = QAVRA_MEDIA_CODEC_AAC, .format = format_, .pts_us = pts_us, .data = out.data(), .size = 0};
    return QAVRA_ERROR_OK;
  }

  /// Ends the stream after one frame, to force a packet out.
  QavraError encode_only(const QavraAudioPcmFrame& in, std::span<uint8_t> out, QavraAudioEncodedFrame& out_frame) {
    if (const QavraError error = send(in)) return error;
    int result = avcodec_receive_packet(context_.get(), packet_.get());
    if (result == AVERROR(EAGAIN)) {
      // The null frame starts draining. The encoder accepts no further input after it, so
      // encode_only can serve an encoder just once.
      if (result = avcodec_send_frame(context_.get(), nullptr); result < 0) return fail("avcodec_send_frame", result);
      result = avcodec_receive_packet(context_.get(), packet_.get());
    }
    return deliver(result, in.pts_us, out, out_frame);
  }

 private:
  QavraError send(const QavraAudioPcmFrame& in) {
    // The encoder may still hold a reference to the last frame's samples. Dropping ours and
    // allocating a new buffer avoids writing over them. The format, layout and sample count must
    // be set first, as av_frame_get_buffer sizes the buffer from them.
    av_frame_unref(frame_.get());
    frame_->nb_samples = kAacFrameSamples;
    frame_->format = context_->sample_fmt;
    frame_->sample_rate = context_->sample_rate;
    av_channel_layout_default(&frame_->ch_layout, static_cast<int>(format_.channels));
    if (const int result = av_frame_get_buffer(frame_.get(), 0); result < 0) return fail("av_frame_get_buffer", result);
    deinterleave(in, *frame_);
    const int result = avcodec_send_frame(context_.get(), frame_.get());
    return result < 0 ? fail("avcodec_send_frame", result) : QAVRA_ERROR_OK;
  }

  /// Notes an input's time and gives that of the packet now due. The sound comes out two frames late: the encoder
  /// looks one frame ahead, and a decoder needs one more for the overlap.
  int64_t advance_time(int64_t input_us) {
    if (!last_input_us_) {
      const int64_t frame_us = int64_t{kAacFrameSamples} * AV_TIME_BASE / format_.sample_rate_hz;
      // Acts as if an input had come one frame before the first, to give the encoder's opening
      // packet a time.
      last_input_us_ = input_us - frame_us;
    }
    // A two-step delay line. With frames of 64000 us and inputs at 100000, 164000 and 228000, the
    // calls return 0, 36000 and 100000: from the third call on, the time of the input two calls
    // back.
    return std::exchange(next_packet_us_, *std::exchange(last_input_us_, input_us));
  }

  QavraError deliver(int received, int64_t pts_us, std::span<uint8_t> out, QavraAudioEncodedFrame& out_frame) {
    if (received < 0) return fail("avcodec_receive_packet", received);
    const auto size = static_cast<size_t>(packet_->size);
    // The packet has already left the encoder here, so calling again with a larger buffer does not
    // bring it back.
    if (size == 0 || size > out.size()) return kFailed;
    std::copy_n(packet_->data, size, out.begin());
    out_frame = {.codec = QAVRA_MEDIA_CODEC_AAC, .format = format_, .pts_us = pts_us, .data = out.data(), .size = size};
    return QAVRA_ERROR_OK;
  }

  QavraError fail(const char* function, int result) const {
    log_codec_failure("aac_encode", function, result, format_);
    return kFailed;
  }

  QavraAudioFormat format_{};
  ffmpeg::CodecContext context_;
  ffmpeg::Frame frame_;
  ffmpeg::Packet packet_;
  std::optional<int64_t> last_input_us_;
  // What the next advance_time returns. The initial 0 belongs to the first input, for which the
  // encoder has no packet yet.
  int64_t next_packet_us_ = 0;
};

QavraError qavra_audio_aac_encoder_create(const QavraAudioFormat* format, QavraAudioAacEncoder** out) {
  return create_codec(out, format);
}

QavraError qavra_audio_aac_encoder_encode(QavraAudioAacEncoder* encoder, const QavraAudioPcmFrame* in, void* out,
                                          size_t capacity, QavraAudioEncodedFrame* out_frame) {
  // The format must equal the one given at creation, since the codec context and the frame
  // durations are fixed to it.
  if (!encoder || !is_aac_input(in) || in->format != encoder->format() || !out || !out_frame) {
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  return encoder->encode_next(*in, {static_cast<uint8_t*>(out), capacity}, *out_frame);
}

void qavra_audio_aac_encoder_destroy(QavraAudioAacEncoder* encoder) { delete encoder; }

QavraError qavra_audio_aac_encode(const QavraAudioPcmFrame* in, void* out, size_t capacity,
                                  QavraAudioEncodedFrame* out_frame) {
  if (!is_aac_input(in) || !out || !out_frame) return QAVRA_ERROR_INVALID_ARGUMENT;
  // A fresh encoder for each call, because draining uses it up.
  QavraAudioAacEncoder encoder;
  if (const QavraError error = encoder.open(&in->format)) return error;
  return encoder.encode_only(*in, {static_cast<uint8_t*>(out), capacity}, *out_frame);
}
