/*
 * Measures how long a received audio packet lasts and logs a throttled warning when that is too
 * long for the pace of the video. The duration comes from the packet's size, the limit from the
 * last known video frame interval. Both meet in update_audio_packetization_diagnostics, which
 * keeps its counts in a record that the caller passes in. A packet whose duration comes out as 0
 * leaves that record untouched.
 */
#include "media/downlink/audio/packetization.h"

#include <algorithm>

#include "media/downlink/audio/audio_track.h"

namespace qavra::media {
namespace {

constexpr const Logger& kLog = kAudioDownlinkLog;

constexpr uint32_t kMsPerSecond = 1000;
constexpr uint32_t kSeverePacketMs = 80;
constexpr uint32_t kLowestRecommendationMs = 20;

uint32_t recommended_max_packet_ms(uint32_t video_frame_interval_ms) {
  // Half a frame interval, kept between 20 and 40 ms: 33 gives 16 and is raised to 20, 66 gives
  // 33, and 100 is first cut to 80 and gives 40. An unknown interval counts as 80.
  const uint32_t interval_ms = video_frame_interval_ms ? video_frame_interval_ms : kSeverePacketMs;
  return std::max(std::min(interval_ms, kSeverePacketMs) / 2, kLowestRecommendationMs);
}

}  // namespace

uint32_t audio_packet_duration_ms(const QavraAudioEncodedFrame& frame) {
  if (frame.codec != QAVRA_MEDIA_CODEC_G711A && frame.codec != QAVRA_MEDIA_CODEC_PCM) return 0;
  // G.711 has one byte for each sample, PCM two.
  const size_t samples = frame.codec == QAVRA_MEDIA_CODEC_PCM ? frame.size / sizeof(int16_t) : frame.size;
  return static_cast<uint32_t>(audio::duration_us(frame.format, samples) / kUsPerMs);
}

void update_audio_packetization_diagnostics(DownlinkAudioPacketizationDiagnostics& diagnostics,
                                            const QavraAudioEncodedFrame& frame, int64_t video_frame_interval_us,
                                            uint64_t downlink_id) {
  const uint32_t duration_ms = audio_packet_duration_ms(frame);
  if (duration_ms == 0) return;
  uint32_t& interval_ms = diagnostics.video_frame_interval_ms;
  // Rounds up, so that a known interval never turns into 0, which stands for unknown: 33,333 us is
  // kept as 34 ms.
  if (video_frame_interval_us > 0) interval_ms = static_cast<uint32_t>((video_frame_interval_us - 1) / kUsPerMs + 1);
  ++diagnostics.packet_count;
  diagnostics.max_packet_duration_ms = std::max(diagnostics.max_packet_duration_ms, duration_ms);

  const uint32_t recommended_ms = recommended_max_packet_ms(interval_ms);
  // The test order matters: a packet within the limit ends the condition early and is not counted
  // as oversized.
  if (duration_ms <= recommended_ms || !LogThrottle::passes(++diagnostics.oversized_count)) return;
  const QavraAudioFormat& format = frame.format;
  // At 8000 Hz mono and 20 ms this is 160 bytes. For PCM the log shows 0.
  const size_t recommended_bytes = frame.codec == QAVRA_MEDIA_CODEC_G711A
                                       ? format.sample_rate_hz * recommended_ms * format.channels / kMsPerSecond
                                       : 0;
  kLog.warn(
      "[audio_packetization_warning] event=audio_packetization_warning downlink_id=%llu codec=%d sample_rate_hz=%u "
      "channels=%u packet_bytes=%zu packet_duration_ms=%u recommended_max_packet_ms=%u "
      "recommended_max_packet_bytes=%zu severe_packet_ms=%u observed_video_fps=%.3f video_frame_interval_ms=%u "
      "window_packet_count=%llu window_oversized_count=%llu window_max_packet_duration_ms=%u severity=%s",
      ull{downlink_id}, frame.codec, format.sample_rate_hz, format.channels, size_t{frame.size}, duration_ms,
      recommended_ms, recommended_bytes, kSeverePacketMs, interval_ms ? double{kMsPerSecond} / interval_ms : 0.0,
      interval_ms, ull{diagnostics.packet_count}, ull{diagnostics.oversized_count}, diagnostics.max_packet_duration_ms,
      duration_ms >= kSeverePacketMs ? "severe" : "warning");
}

}  // namespace qavra::media
