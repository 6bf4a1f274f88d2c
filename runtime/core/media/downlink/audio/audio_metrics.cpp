/*
 * Keeps the stutter record of an audio downlink and turns its counters into snapshots and log
 * lines. Short buffers open or lengthen one gap, and the next rendered sound closes it into the
 * history. A snapshot counts a gap that is still open up to the present without closing it. The
 * periodic log goes through the same snapshot, so it publishes due rates as well.
 */
#include "media/downlink/audio/audio_metrics.h"

#include <algorithm>

namespace qavra::media {
namespace {

constexpr Logger kLog{"downlink_audio_metrics"};

/// The open gap as if it were closed now; empty without one.
DownlinkStutterEvent gap_until(const DownlinkAudioStutterAccumulator& stutter, int64_t now_us) {
  if (!stutter.gap) return {};
  // The end never moves back: a gap noted up to 3000 and asked for at 2500 still ends at 3000.
  return {stutter.gap->start_us, std::max(stutter.gap->end_us, now_us)};
}

}  // namespace

void downlink_audio_stutter_accumulator_note_gap(DownlinkAudioStutterAccumulator& stutter, int64_t start_us,
                                                 int64_t end_us) {
  // Silence before the first success is waiting for the stream, not a stutter. Empty and reversed
  // ranges are dropped too.
  if (start_us >= end_us || !stutter.history.session_started()) return;
  // An open gap keeps its first start, and the new start is ignored: 1000 to 2000, then 2500 to
  // 3000, makes 1000 to 3000.
  stutter.gap = stutter.gap ? gap_until(stutter, end_us) : DownlinkStutterEvent{start_us, end_us};
}

void downlink_audio_stutter_accumulator_note_success(DownlinkAudioStutterAccumulator& stutter, int64_t now_us) {
  // Called on each success, not just the first. It comes before the gap is added, and until it has
  // run note_gap records nothing.
  stutter.history.start_session(now_us);
  stutter.history.add(gap_until(stutter, now_us));
  stutter.gap.reset();
}

QavraMediaDownlinkStutterMetricsSnapshot downlink_audio_stutter_accumulator_snapshot(
    const DownlinkAudioStutterAccumulator& stutter, int64_t now_us) {
  // The open gap is handed over beside the history and not added to it, since note_success will
  // add it at its full length later.
  return stutter.history.snapshot(now_us, gap_until(stutter, now_us));
}

void downlink_audio_metrics_reset_session(DownlinkAudioMetricsState& metrics) {
  // Latency and stutter start afresh; the rates and the other inherited counters are left alone.
  downlink_local_latency_metrics_reset_session(metrics.latency);
  metrics.stutter = {};
}

QavraMediaDownlinkAudioMetricsSnapshot downlink_audio_metrics_snapshot(DownlinkAudioMetricsState& metrics,
                                                                       int64_t now_us) {
  // Has to come before the rates are read, or a window that has just ended would be missing from
  // this snapshot.
  downlink_rate_window_publish_due(metrics.rate, now_us);
  const DownlinkRateWindowState::Published& rates = metrics.rate.published;
  return {.stutter = downlink_audio_stutter_accumulator_snapshot(metrics.stutter, now_us),
          .pending_undecoded_ms = metrics.pending_undecoded_ms(),
          .pending_decoded_ms = metrics.pending_decoded_ms(),
          .input_bitrate_kbps = rates.input_bitrate_kbps,
          .input_packet_rate = rates.input_rate,
          .render_callback_rate = rates.render_rate,
          .rate_window_duration_ms = rates.duration_ms,
          .local_latency = downlink_local_latency_metrics_snapshot(metrics.latency, now_us)};
}

void downlink_audio_metrics_maybe_log_periodic(DownlinkAudioMetricsState& metrics, int64_t now_us, const void* downlink,
                                               const QavraMediaDownlinkAudioDebugSnapshot& debug) {
  // Tested before the turn is taken, so that an idle track does not use up its turn on nothing.
  if (!metrics.shows_activity() && !metrics.stutter.history.session_started()) return;
  if (!metrics.take_periodic_log_turn(now_us)) return;
  const QavraMediaDownlinkAudioMetricsSnapshot snapshot = downlink_audio_metrics_snapshot(metrics, now_us);
  // Read after the snapshot, which may have published a new window: the counts and the rates in
  // the line then belong to the same one.
  const DownlinkRateWindowState::Counts& counts = metrics.rate.published.counts;
  kLog.info(
      "[periodic_av_stats] event=periodic_av_stats downlink_id=%p media_kind=audio rate_window_duration_ms=%u "
      "input_bitrate_kbps=%.3f accepted_bytes=%llu accepted_units=%llu input_packet_rate=%.3f "
      "render_callback_rate=%.3f render_callbacks=%llu codec=%s",
      downlink, snapshot.rate_window_duration_ms, snapshot.input_bitrate_kbps, ull{counts.input_bytes},
      ull{counts.input_packets}, snapshot.input_packet_rate, snapshot.render_callback_rate, ull{counts.rendered},
      debug.codec == QAVRA_MEDIA_CODEC_G711A ? "g711a" : "unknown");
  log_periodic_latency_stats(kLog, downlink, "audio", snapshot.local_latency);
  kLog.info("[periodic] session_started=%d stutter_ongoing=%d %s", snapshot.stutter.session_started != 0,
            metrics.stutter.gap.has_value(), periodic_backlog_and_stutter_fields(metrics, snapshot.stutter).c_str());
}

}  // namespace qavra::media
