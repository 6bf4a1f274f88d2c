/*
 * Collects what a video downlink measures and hands it out as snapshots and periodic log lines.
 * Decoded and rendered pictures feed the first-time stamps, the rate window, the latency figures
 * and the stutter tracker, which all live in one state that the caller guards with the track
 * mutex. Taking a snapshot also publishes a rate window that is due, so it changes the state, and
 * the periodic log depends on that.
 */
#include "media/downlink/video/video_metrics.h"

#include "foundation/media_names.h"

namespace qavra::media {
namespace {

// The logger is declared beside the stutter tracker, so stutter events and these lines come out
// under one name.
constexpr const Logger& kLog = kVideoMetricsLog;

const char* backend_name(QavraVideoDecoderBackend backend) {
  switch (backend) {
    case QAVRA_VIDEO_DECODER_BACKEND_SOFTWARE: return "software";
    case QAVRA_VIDEO_DECODER_BACKEND_PLATFORM: return "hardware";
    default: return "unknown";
  }
}

// Takes the published window rather than a snapshot, because the raw counts of bytes, packets and
// frames are not carried in the snapshot.
void log_av_stats(const DownlinkRateWindowState::Published& rates, const void* downlink,
                  const QavraMediaDownlinkVideoDebugSnapshot& debug) {
  kLog.info(
      "[periodic_av_stats] event=periodic_av_stats downlink_id=%p media_kind=video rate_window_duration_ms=%u "
      "input_bitrate_kbps=%.3f accepted_bytes=%llu accepted_units=%llu input_fps=%.3f decoded_fps=%.3f render_fps=%.3f "
      "rendered_frames=%llu decoded_frames=%llu width=%u height=%u codec=%s decoder_backend=%s",
      downlink, rates.duration_ms, rates.input_bitrate_kbps, ull{rates.counts.input_bytes},
      ull{rates.counts.input_packets}, rates.input_rate, rates.decoded_rate, rates.render_rate,
      ull{rates.counts.rendered}, ull{rates.counts.decoded}, debug.width, debug.height,
      debug.codec >= QAVRA_MEDIA_CODEC_H264 ? codec_name(debug.codec) : "unknown", backend_name(debug.decoder_backend));
}

}  // namespace

void downlink_video_metrics_note_decoded(DownlinkVideoMetricsState& metrics, int64_t now_us) {
  // Zero means that it has not happened yet, so only the first picture sets the stamp.
  if (metrics.first_decoded_us == 0) metrics.first_decoded_us = now_us;
  downlink_rate_window_note_decoded(metrics.rate, now_us);
}

void downlink_video_metrics_note_render(DownlinkVideoMetricsState& metrics, int64_t now_us,
                                        const DownlinkLocalLatencySample& sample) {
  if (metrics.first_rendered_us == 0) metrics.first_rendered_us = now_us;
  downlink_rate_window_note_render(metrics.rate, now_us);
  // The sample is filed under the time its render ended, while the rates and the stutter tracker
  // use `now_us`, which the render worker takes at the start of its step.
  downlink_local_latency_metrics_note_sample(metrics.latency, sample.render_done_us, sample);
  downlink_video_stutter_tracker_note_render_success(metrics.stutter, now_us);
}

// Clears only latency and stutter, including the learned cadence. The first-time stamps and the
// rate window live on.
void downlink_video_metrics_reset_session(DownlinkVideoMetricsState& metrics) {
  downlink_local_latency_metrics_reset_session(metrics.latency);
  metrics.stutter = {};
}

QavraMediaDownlinkVideoMetricsSnapshot downlink_video_metrics_snapshot(DownlinkVideoMetricsState& metrics,
                                                                       int64_t now_us) {
  // Must come before the fields are read, or the rates could be those of an older window.
  downlink_rate_window_publish_due(metrics.rate, now_us);
  const DownlinkRateWindowState::Published& rates = metrics.rate.published;
  // The division drops the remainder, so a stamp of 999 us gives 0 ms. The `startup_` flags
  // therefore test the microseconds, and tell such an early event from one that never happened.
  return {.startup_input = metrics.first_input_us != 0,
          .startup_decoded = metrics.first_decoded_us != 0,
          .startup_rendered = metrics.first_rendered_us != 0,
          .first_input_monotonic_ms = static_cast<uint64_t>(metrics.first_input_us / kUsPerMs),
          .first_decoded_monotonic_ms = static_cast<uint64_t>(metrics.first_decoded_us / kUsPerMs),
          .first_rendered_monotonic_ms = static_cast<uint64_t>(metrics.first_rendered_us / kUsPerMs),
          .stutter = downlink_video_stutter_tracker_snapshot(metrics.stutter, now_us),
          .pending_undecoded_ms = metrics.pending_undecoded_ms(),
          .pending_decoded_ms = metrics.pending_decoded_ms(),
          .input_bitrate_kbps = rates.input_bitrate_kbps,
          .input_fps = rates.input_rate,
          .decoded_fps = rates.decoded_rate,
          .render_fps = rates.render_rate,
          .rate_window_duration_ms = rates.duration_ms,
          .local_latency = downlink_local_latency_metrics_snapshot(metrics.latency, now_us)};
}

void downlink_video_metrics_maybe_log_periodic(DownlinkVideoMetricsState& metrics, int64_t now_us, const void* downlink,
                                               const QavraMediaDownlinkVideoDebugSnapshot& debug) {
  // All other activity comes after an input.
  if (metrics.first_input_us == 0 || !metrics.take_periodic_log_turn(now_us)) return;
  // Comes before the rates line, which reads `metrics.rate.published` directly and relies on this
  // call to have brought it up to date.
  const QavraMediaDownlinkVideoMetricsSnapshot snapshot = downlink_video_metrics_snapshot(metrics, now_us);
  log_av_stats(metrics.rate.published, downlink, debug);
  log_periodic_latency_stats(kLog, downlink, "video", snapshot.local_latency);
  kLog.info(
      "[periodic] startup_input=%d startup_decoded=%d startup_rendered=%d first_input_monotonic_ms=%llu "
      "first_decoded_monotonic_ms=%llu first_rendered_monotonic_ms=%llu %s",
      snapshot.startup_input, snapshot.startup_decoded, snapshot.startup_rendered,
      ull{snapshot.first_input_monotonic_ms}, ull{snapshot.first_decoded_monotonic_ms},
      ull{snapshot.first_rendered_monotonic_ms},
      periodic_backlog_and_stutter_fields(metrics, snapshot.stutter).c_str());
}

}  // namespace qavra::media
