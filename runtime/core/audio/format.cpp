/*
 * Checks formats, device configurations and frames against one small set: 8000 or 16000 Hz, one or
 * two channels, 16 bits. The checks build on each other, and the size functions turn an
 * unsupported format into 0, which the configuration and frame checks then refuse. Nothing here
 * keeps state, so results depend on the arguments alone.
 */
#include "audio/format.h"

using namespace qavra::audio;

namespace {

// A null config and an unsupported format both end as 0, so the callers need one test for the two.
uint32_t block_samples_for_config(const QavraAudioIoConfig* config) {
  if (!config) return 0;
  const QavraAudioFormat format = format_of(*config);
  return qavra_audio_block_samples_for_format(&format);
}

}  // namespace

bool qavra_audio_is_supported_sample_rate_hz(uint32_t rate) {
  return rate == QAVRA_AUDIO_SAMPLE_RATE_8000 || rate == QAVRA_AUDIO_SAMPLE_RATE_16000;
}

bool qavra_audio_is_supported_channel_count(uint32_t channels) { return channels == 1 || channels == 2; }

bool qavra_audio_is_supported_format(const QavraAudioFormat* format) {
  return format && qavra_audio_is_supported_sample_rate_hz(format->sample_rate_hz) &&
         qavra_audio_is_supported_channel_count(format->channels) && format->bits_per_sample == kBitsPerSample;
}

bool qavra_audio_is_supported_amr_nb_format(const QavraAudioFormat* format) {
  return format && *format == qavra_audio_make_format(QAVRA_AUDIO_SAMPLE_RATE_8000, 1);
}

bool qavra_audio_is_default_format(const QavraAudioFormat* format) { return format && *format == QavraAudioFormat{}; }

QavraAudioFormat qavra_audio_default_format() { return qavra_audio_make_format(QAVRA_AUDIO_SAMPLE_RATE_8000, 1); }

QavraAudioFormat qavra_audio_make_format(uint32_t rate, uint32_t channels) { return {rate, channels, kBitsPerSample}; }

uint32_t qavra_audio_block_samples_for_rate(uint32_t rate) {
  // 8000 Hz gives 80 samples and 16000 Hz gives 160.
  return qavra_audio_is_supported_sample_rate_hz(rate) ? rate / kBlocksPerSecond : 0;
}

uint32_t qavra_audio_block_samples_for_format(const QavraAudioFormat* format) {
  return qavra_audio_is_supported_format(format) ? qavra_audio_block_samples_for_rate(format->sample_rate_hz) : 0;
}

size_t qavra_audio_pcm_byte_count(const QavraAudioFormat* format, uint32_t samples_per_channel) {
  // Starting with sizeof makes the product a size_t instead of a uint32_t. 80 samples in two
  // channels take 320 bytes.
  return qavra_audio_is_supported_format(format) ? sizeof(int16_t) * samples_per_channel * format->channels : 0;
}

bool qavra_audio_is_valid_io_config(const QavraAudioIoConfig* config) {
  const uint32_t block = block_samples_for_config(config);
  // The test for 0 comes first: it keeps a null config from being read, and an empty buffer from
  // matching a block of 0.
  return block != 0 && config->samples_per_buffer == block;
}

bool qavra_audio_is_valid_aout_config(const QavraAudioIoConfig* config) {
  const uint32_t block = block_samples_for_config(config);
  // The first test also prevents a division by zero, and the second is needed because 0 is a
  // multiple of every block. At 8000 Hz, 240 samples pass as three blocks and 100 are refused.
  return block != 0 && config->samples_per_buffer != 0 && config->samples_per_buffer % block == 0;
}

bool qavra_audio_is_valid_pcm_frame(const QavraAudioPcmFrame* frame) {
  // An unsupported format has a byte count of 0, which an empty frame would match without the size
  // test.
  return frame && frame->data && frame->size_bytes != 0 &&
         frame->size_bytes == qavra_audio_pcm_byte_count(&frame->format, frame->samples_per_channel);
}

bool qavra_audio_is_valid_encoded_frame(const QavraAudioEncodedFrame* frame, QavraMediaCodec expected_codec) {
  if (!frame || !frame->data || frame->size == 0 || frame->codec != expected_codec) return false;
  // Must precede the switch, as it rules out a channel count of 0 in the remainders below.
  if (!qavra_audio_is_supported_format(&frame->format)) return false;
  switch (frame->codec) {
    case QAVRA_MEDIA_CODEC_G711A: return frame->size % frame->format.channels == 0;
    // Only whole sample groups pass: in stereo a group is 4 bytes, so 320 bytes are accepted and
    // 322 are not.
    case QAVRA_MEDIA_CODEC_PCM: return frame->size % (sizeof(int16_t) * frame->format.channels) == 0;
    case QAVRA_MEDIA_CODEC_AAC:
    case QAVRA_MEDIA_CODEC_OPUS: return true;
    case QAVRA_MEDIA_CODEC_AMR_NB: return qavra_audio_is_supported_amr_nb_format(&frame->format);
    default: return false;
  }
}

QavraAudioPcmFrame qavra::audio::make_pcm_frame(const QavraAudioFormat& format, std::span<int16_t> samples,
                                                int64_t pts_us) {
  // The channel count must not be 0. 320 interleaved stereo samples give 160 per channel, and the
  // frame points at the caller's memory without copying it.
  return {.format = format,
          .samples_per_channel = static_cast<uint32_t>(samples.size() / format.channels),
          .pts_us = pts_us,
          .data = samples.data(),
          .size_bytes = samples.size_bytes()};
}
