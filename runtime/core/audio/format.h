/// The rules that decide which audio formats, device configurations and frames are accepted. A NULL record yields
/// false or 0.
#pragma once

#include <qavra/media.h>

#include <cstddef>
#include <cstdint>
#include <ratio>
#include <span>

bool qavra_audio_is_supported_sample_rate_hz(uint32_t rate);
bool qavra_audio_is_supported_channel_count(uint32_t channels);
bool qavra_audio_is_supported_format(const QavraAudioFormat* format);
bool qavra_audio_is_supported_amr_nb_format(const QavraAudioFormat* format);

/// Whether the format is all zeros, which asks for the default one.
bool qavra_audio_is_default_format(const QavraAudioFormat* format);
QavraAudioFormat qavra_audio_default_format();
QavraAudioFormat qavra_audio_make_format(uint32_t rate, uint32_t channels);

/// The samples per channel in 10 ms; 0 for what is not supported.
uint32_t qavra_audio_block_samples_for_rate(uint32_t rate);
uint32_t qavra_audio_block_samples_for_format(const QavraAudioFormat* format);

/// 0 for a format that is not supported.
size_t qavra_audio_pcm_byte_count(const QavraAudioFormat* format, uint32_t samples_per_channel);

/// Capture takes exactly one block per buffer.
bool qavra_audio_is_valid_io_config(const QavraAudioIoConfig* config);
/// Playout takes any number of whole blocks.
bool qavra_audio_is_valid_aout_config(const QavraAudioIoConfig* config);

bool qavra_audio_is_valid_pcm_frame(const QavraAudioPcmFrame* frame);
bool qavra_audio_is_valid_encoded_frame(const QavraAudioEncodedFrame* frame, QavraMediaCodec expected_codec);

inline bool operator==(const QavraAudioFormat& a, const QavraAudioFormat& b) {
  return a.sample_rate_hz == b.sample_rate_hz && a.channels == b.channels && a.bits_per_sample == b.bits_per_sample;
}

namespace qavra::audio {

inline constexpr uint32_t kBitsPerSample = 16;
inline constexpr uint32_t kBlocksPerSecond = 100;

/// The sample value that stands for an amplitude of 1.
inline constexpr float kFullScale = 32768;

inline QavraAudioFormat format_of(const QavraAudioIoConfig& config) {
  return {config.sample_rate_hz, config.channels, config.bits_per_sample};
}

inline std::span<int16_t> samples_of(const QavraAudioPcmFrame& frame) {
  return {frame.data, frame.size_bytes / sizeof(int16_t)};
}

/// How long that many interleaved samples of a supported format last.
inline int64_t duration_us(const QavraAudioFormat& format, size_t samples) {
  return static_cast<int64_t>(samples / format.channels) * std::micro::den / format.sample_rate_hz;
}

/// Describes interleaved `samples` of a supported format as a frame.
QavraAudioPcmFrame make_pcm_frame(const QavraAudioFormat& format, std::span<int16_t> samples, int64_t pts_us = 0);

}  // namespace qavra::audio
