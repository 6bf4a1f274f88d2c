/*
 * Turns the time marks that a frame collects on its way through a downlink into stage durations,
 * and sums them both for an active window and for the session. A trace starts at ingress, gets its
 * decode and output marks, and ends up in a sample once the frame is rendered. Noting a sample or
 * taking a snapshot also closes a window that is old enough, so the window needs no timer of its
 * own.
 */
#include "media/downlink/local_latency.h"

#include <algorithm>

namespace qavra::media {
namespace {

using Window = DownlinkLocalLatencyWindowState;
using enum DownlinkLocalLatencyStage;

Window::Accumulator& stage_of(Window::Period& period, DownlinkLocalLatencyStage stage) {
  return period.stages[static_cast<size_t>(stage)];
}

// A start of 0 or an end before the start gives 0, because a negative difference would wrap to a
// huge unsigned value. From 2000 to 5000 gives 3000; from 5000 to a missing end of 0 gives 0.
uint64_t elapsed_us(int64_t from_us, int64_t to_us) { return from_us != 0 && from_us <= to_us ? to_us - from_us : 0; }

void add(Window& window, DownlinkLocalLatencyStage stage, uint64_t value_us) {
  for (Window::Period* period : {&window.active, &window.session}) {
    Window::Accumulator& sums = stage_of(*period, stage);
    sums.latest_us = value_us;
    sums.sum_us += value_us;
    sums.peak_us = std::max(sums.peak_us, value_us);
    // The minimum starts at 0, so the first sample must replace it, and the count may rise only
    // after this test.
    sums.min_us = sums.samples == 0 ? value_us : std::min(sums.min_us, value_us);
    ++sums.samples;
  }
}

QavraMediaDownlinkLocalLatencyStageSnapshot summarize(Window::Period& period, DownlinkLocalLatencyStage stage) {
  const Window::Accumulator& sums = stage_of(period, stage);
  // Whole-number division drops fractions of a millisecond: samples of 1500 and 2400 us average
  // 1950 us and show as 1 ms.
  return {.latest_ms = sums.latest_us / kUsPerMs,
          .average_ms = sums.samples == 0 ? 0 : sums.sum_us / sums.samples / kUsPerMs,
          .peak_ms = sums.peak_us / kUsPerMs,
          .samples = sums.samples,
          .unavailable_count = sums.unavailable,
          .min_ms = sums.min_us / kUsPerMs};
}

void advance_to(Window& window, int64_t now_us) {
  if (window.active.start_us == 0) window.active.start_us = now_us;
  if (window.session.start_us == 0) window.session.start_us = now_us;
  // Publishing comes before the caller adds its value, so a value that arrives after the window
  // has run out counts in the next one.
  downlink_local_latency_metrics_publish_due(window, now_us);
}

}  // namespace

DownlinkLocalLatencyTrace downlink_local_latency_trace_start(Window& window, int64_t now_us) {
  if (now_us == 0) return {};
  // The id is raised before use, so traces count from 1 and an id of 0 marks a trace that the mark
  // functions leave alone.
  return {.trace_id = ++window.last_trace_id, .ingress_us = now_us};
}

void downlink_local_latency_trace_mark_decode_start(DownlinkLocalLatencyTrace& trace, int64_t now_us) {
  if (trace.trace_id != 0) trace.decode_start_us = now_us;
}

void downlink_local_latency_trace_mark_output_ready(DownlinkLocalLatencyTrace& trace, int64_t now_us) {
  if (trace.trace_id != 0) trace.output_ready_us = now_us;
}

void downlink_local_latency_metrics_note_sample(Window& window, int64_t now_us,
                                                const DownlinkLocalLatencySample& sample) {
  if (now_us == 0) return;
  advance_to(window, now_us);
  const DownlinkLocalLatencyTrace& trace = sample.trace;
  add(window, kTotal, elapsed_us(trace.ingress_us, sample.render_done_us));
  // Buffering is the wait before decoding plus the wait before rendering. With marks at 1, 41, 51,
  // 81 and 101 ms, it is 40 + 30 = 70 ms, decoding 10, output 20 and the total 100.
  add(window, kBuffer,
      elapsed_us(trace.ingress_us, trace.decode_start_us) + elapsed_us(trace.output_ready_us, sample.render_start_us));
  add(window, kDecodeOrReady, elapsed_us(trace.decode_start_us, trace.output_ready_us));
  add(window, kOutput, elapsed_us(sample.render_start_us, sample.render_done_us));
}

void downlink_local_latency_metrics_note_unavailable(Window& window, int64_t now_us, DownlinkLocalLatencyStage stage) {
  if (now_us == 0) return;
  advance_to(window, now_us);
  ++stage_of(window.active, stage).unavailable;
  ++stage_of(window.session, stage).unavailable;
}

void downlink_local_latency_metrics_publish_due(Window& window, int64_t now_us) {
  const uint64_t duration_us = elapsed_us(window.active.start_us, now_us);
  if (duration_us < kMetricsWindowUs) return;
  // The real length is reported, as windows close only when a call comes: one opened at 10 s and
  // next touched at 17 s is published as 7000 ms.
  window.published = {.window_duration_ms = static_cast<uint32_t>(duration_us / kUsPerMs),
                      .total = summarize(window.active, kTotal),
                      .buffer = summarize(window.active, kBuffer),
                      .decode_or_ready = summarize(window.active, kDecodeOrReady),
                      .output = summarize(window.active, kOutput)};
  window.active = {.start_us = now_us};
}

QavraMediaDownlinkLocalLatencyMetricsSnapshot downlink_local_latency_metrics_snapshot(Window& window, int64_t now_us) {
  downlink_local_latency_metrics_publish_due(window, now_us);
  // The session figures go into a copy and are computed up to now, while the window figures stay
  // those of the last closed window.
  QavraMediaDownlinkLocalLatencyMetricsSnapshot snapshot = window.published;
  snapshot.session_duration_ms = elapsed_us(window.session.start_us, now_us) / kUsPerMs;
  snapshot.session_total = summarize(window.session, kTotal);
  snapshot.session_buffer = summarize(window.session, kBuffer);
  snapshot.session_decode_or_ready = summarize(window.session, kDecodeOrReady);
  snapshot.session_output = summarize(window.session, kOutput);
  return snapshot;
}

}  // namespace qavra::media
