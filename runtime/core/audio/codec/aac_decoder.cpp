/*
 * Decodes raw AAC packets into interleaved 16-bit samples through FFmpeg. Opening builds the
 * two-byte configuration that the packets lack and ties the decoder to one format. Each decode
 * then checks its arguments, runs the packet through FFmpeg, checks the shape of what came out,
 * and only then writes to the caller's buffer. The one-shot function does the same with a decoder
 * that lives for a single packet.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "audio/codec/codecs.h"
#include "audio/codec/ffmpeg_codec.h"
#include "audio/format.h"

using namespace qavra::audio;

namespace {

using AudioSpecificConfig = std::array<uint8_t, 2>;

/// Raw packets do not describe themselves. The bits: object type (5), rate index (4), channels (4), flags (3).
AudioSpecificConfig audio_specific_config(const QavraAudioFormat& format) {
  constexpr uint32_t kLowComplexity = 2;
  constexpr uint32_t kIndexOf8000Hz = 11;
  constexpr uint32_t kIndexOf16000Hz = 8;
  // Any rate other than 8000 Hz gets the index of 16000 Hz, so a newly supported rate needs a case
  // of its own here.
  const uint32_t index = format.sample_rate_hz == QAVRA_AUDIO_SAMPLE_RATE_8000 ? kIndexOf8000Hz : kIndexOf16000Hz;
  // For 16000 Hz mono this is 0x1000 | 0x400 | 0x08 = 0x1408, stored high byte first as 0x14,
  // 0x08.
  const uint32_t bits = kLowComplexity << 11 | index << 7 | format.channels << 3;
  return {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
}

int16_t to_sample(float value) {
  // NaN needs its own case: clamp lets it through, and converting it to an integer is undefined.
  // The cast truncates, so 0.5 becomes 16383, and -1.0 becomes -32767.
  return std::isnan(value) ? 0 : static_cast<int16_t>(std::clamp(value, -1.0f, 1.0f) * INT16_MAX);
}

/// The packet decides how many channels come out, so a peer can make it fewer than it announced.
bool is_whole_frame(const AVFrame& frame, uint32_t channels) {
  // interleave relies on all three conditions: it reads kAacFrameSamples floats from one plane per
  // announced channel. Surplus channels are ignored.
  return frame.nb_samples == kAacFrameSamples && frame.format == AV_SAMPLE_FMT_FLTP &&
         frame.ch_layout.nb_channels >= static_cast<int>(channels);
}

void interleave(const AVFrame& frame, uint32_t channels, std::span<int16_t> out) {
  for (uint32_t channel = 0; channel < channels; ++channel) {
    const auto* const plane = reinterpret_cast<const float*>(frame.data[channel]);
    // In stereo, sample 3 of channel 1 lands at 3 * 2 + 1 = 7.
    for (size_t i = 0; i < kAacFrameSamples; ++i) out[i * channels + channel] = to_sample(plane[i]);
  }
}

}  // namespace

struct QavraAudioAacDecoder {
  QavraError open(const QavraAudioFormat* format) {
    if (!qavra_audio_is_supported_format(format)) return QAVRA_ERROR_INVALID_ARGUMENT;
    config = audio_specific_config(*format);
    return ffmpeg.open({.codec = AV_CODEC_ID_AAC,
                        .format = *format,
                        .coded_rate_hz = format->sample_rate_hz,
                        .extradata = config,
                        .create_operation = "aac_decoder_create",
                        .decode_operation = "aac_decode"});
  }

  AudioSpecificConfig config{};
  FfmpegDecoder ffmpeg;
};

QavraError qavra_audio_aac_decoder_create(const QavraAudioFormat* format, QavraAudioAacDecoder** out) {
  return create_codec(out, format);
}

QavraError qavra_audio_aac_decoder_decode(QavraAudioAacDecoder* decoder, const QavraAudioEncodedFrame* in, int16_t* out,
                                          size_t capacity, QavraAudioPcmFrame* out_frame) {
  // The capacity is in bytes, although `out` points to 16-bit samples, and must hold a whole frame
  // before any decoding is done.
  if (!decoder || !out || !out_frame || !qavra_audio_is_valid_encoded_frame(in, QAVRA_MEDIA_CODEC_AAC) ||
      in->format != decoder->ffmpeg.format() || capacity < qavra_audio_pcm_byte_count(&in->format, kAacFrameSamples)) {
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  const uint32_t channels = in->format.channels;
  if (const QavraError error = decoder->ffmpeg.decode(*in)) return error;
  if (!is_whole_frame(decoder->ffmpeg.frame(), channels)) return decoder->ffmpeg.reject_packet();

  const std::span<int16_t> samples(out, kAacFrameSamples * channels);
  interleave(decoder->ffmpeg.frame(), channels, samples);
  *out_frame = make_pcm_frame(in->format, samples, in->pts_us);
  return QAVRA_ERROR_OK;
}

void qavra_audio_aac_decoder_destroy(QavraAudioAacDecoder* decoder) { delete decoder; }

QavraError qavra_audio_aac_decode(const QavraAudioEncodedFrame* in, int16_t* out, size_t capacity,
                                  QavraAudioPcmFrame* out_frame) {
  // Only `in` is checked here, because open reads its format; the decode call checks the rest.
  if (!in) return QAVRA_ERROR_INVALID_ARGUMENT;
  QavraAudioAacDecoder decoder;
  if (const QavraError error = decoder.open(&in->format)) return error;
  return qavra_audio_aac_decoder_decode(&decoder, in, out, capacity, out_frame);
}
