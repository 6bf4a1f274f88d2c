/*
 * Keeps the backlog and window state of one downlink and turns it into the numbers and text of its
 * periodic log lines. Backlog is held in signed microseconds and reported in unsigned
 * milliseconds. The log turn shares its interval with the latency window, and stopping resets
 * both, so a restarted downlink begins with fresh ones.
 */
#include "media/downlink/metrics.h"

#include <algorithm>

#include "foundation/text.h"

namespace qavra::media {

uint64_t DownlinkMetricsState::pending_undecoded_ms() const {
  // The clamp must precede the conversion to unsigned, or a backlog slightly below 0 would be
  // reported as an enormous one.
  return std::max<int64_t>(pending_undecoded_us, 0) / kUsPerMs;
}

uint64_t DownlinkMetricsState::pending_decoded_ms() const {
  // The sum is clamped, not each part, so the two can offset each other: 40000 us pending and
  // -5000 us in flight give 35 ms.
  return std::max<int64_t>(pending_decoded_us + in_flight_us, 0) / kUsPerMs;
}

// Such a packet has neither a total nor a decode time. It raises the unavailable counts of those
// two stages and adds no sample, so the averages do not move.
void DownlinkMetricsState::note_undecodable(int64_t now_us) {
  downlink_local_latency_metrics_note_unavailable(latency, now_us, DownlinkLocalLatencyStage::kTotal);
  downlink_local_latency_metrics_note_unavailable(latency, now_us, DownlinkLocalLatencyStage::kDecodeOrReady);
}

void DownlinkMetricsState::clear_active_window() {
  pending_undecoded_us = pending_decoded_us = in_flight_us = 0;
  // With 0 here the next periodic log turn is granted at once instead of after the rest of the
  // interval.
  last_log_us = 0;
  downlink_rate_window_clear_active(rate);
  downlink_local_latency_metrics_clear_active(latency);
}

// A published window is enough for true, so a downlink that has published one still shows activity
// after clear_active_window.
bool DownlinkMetricsState::shows_activity() const {
  return pending_undecoded_us > 0 || pending_decoded_us > 0 || in_flight_us > 0 || rate.start_us != 0 ||
         latency.active.start_us != 0 || latency.published.window_duration_ms != 0;
}

bool DownlinkMetricsState::take_periodic_log_turn(int64_t now_us) {
  // A granted turn is used up by asking, so ask once per round and write all periodic lines on
  // that answer. After a turn at 12 s the next comes at 17 s or later.
  if (last_log_us != 0 && now_us < last_log_us + kMetricsWindowUs) return false;
  last_log_us = now_us;
  return true;
}

void log_periodic_latency_stats(const Logger& log, const void* downlink, const char* media_kind,
                                const QavraMediaDownlinkLocalLatencyMetricsSnapshot& latency) {
  // A window may close without samples when a snapshot is taken during silence; its averages would
  // be zeros that look like perfect latency.
  if (latency.window_duration_ms == 0 || latency.total.samples == 0) return;
  log.info(
      "[periodic_latency_stats] event=periodic_latency_stats downlink_id=%p media_kind=%s trace_window_ms=%u "
      "latency_window_duration_ms=%u local_latency_total_avg_ms=%llu local_latency_buffer_avg_ms=%llu "
      "local_latency_decode_or_ready_avg_ms=%llu local_latency_output_avg_ms=%llu local_latency_total_latest_ms=%llu "
      "local_latency_total_peak_ms=%llu local_latency_total_samples=%llu local_latency_total_unavailable=%llu",
      downlink, media_kind, latency.window_duration_ms, latency.window_duration_ms, ull{latency.total.average_ms},
      ull{latency.buffer.average_ms}, ull{latency.decode_or_ready.average_ms}, ull{latency.output.average_ms},
      ull{latency.total.latest_ms}, ull{latency.total.peak_ms}, ull{latency.total.samples},
      ull{latency.total.unavailable_count});
}

std::string periodic_backlog_and_stutter_fields(const DownlinkMetricsState& metrics,
                                                const QavraMediaDownlinkStutterMetricsSnapshot& stutter) {
  // The text has no space or separator at either end, so the caller must supply one before
  // appending it.
  return string_printf(
      "pending_undecoded_ms=%llu pending_decoded_ms=%llu recent_window_ms=%u recent_stutter_ratio=%.4f "
      "recent_stutter_count=%u recent_stutter_peak_ms=%llu session_duration_ms=%llu session_stutter_ratio=%.4f "
      "session_stutter_count=%u session_stutter_peak_ms=%llu",
      ull{metrics.pending_undecoded_ms()}, ull{metrics.pending_decoded_ms()}, stutter.recent_window_ms,
      stutter.recent_stutter_ratio, stutter.recent_stutter_count, ull{stutter.recent_stutter_peak_ms},
      ull{stutter.session_duration_ms}, stutter.session_stutter_ratio, stutter.session_stutter_count,
      ull{stutter.session_stutter_peak_ms});
}

}  // namespace qavra::media
