/// Measures how long frames stay in each stage of a downlink, over windows of 5 s and over the session. The track mutex
/// guards it. Times are monotonic microseconds, and 0 stands for "not yet".
#pragma once

#include <qavra/downlink.h>

#include <array>

#include "media/frames.h"

namespace qavra::media {

// The least length of a window, not its exact one. The periodic log turn in DownlinkMetricsState
// uses the same interval.
inline constexpr int64_t kMetricsWindowUs = 5 * kUsPerSecond;

// The values index Period::stages, so a new stage also needs a larger array there.
enum class DownlinkLocalLatencyStage : uint32_t { kTotal, kBuffer, kDecodeOrReady, kOutput };

struct DownlinkLocalLatencySample {
  DownlinkLocalLatencyTrace trace;
  int64_t render_start_us = 0;
  int64_t render_done_us = 0;
};

struct DownlinkLocalLatencyWindowState {
  // Sums for one stage. The minimum means something only once samples is above 0, and unavailable
  // counts stay out of the average.
  struct Accumulator {
    uint64_t latest_us = 0;
    uint64_t sum_us = 0;
    uint64_t peak_us = 0;
    uint64_t min_us = 0;
    uint64_t samples = 0;
    uint64_t unavailable = 0;
  };
  struct Period {
    // Stays 0 until the first sample or unavailable note opens the period.
    int64_t start_us = 0;
    std::array<Accumulator, 4> stages{};
  };

  // Neither reset below touches this, so ids keep rising across sessions.
  uint64_t last_trace_id = 0;
  Period active;
  Period session;
  // Replaced whole when a window closes. Its session fields are filled only in the copies that the
  // snapshot function returns.
  QavraMediaDownlinkLocalLatencyMetricsSnapshot published{};
};

DownlinkLocalLatencyTrace downlink_local_latency_trace_start(DownlinkLocalLatencyWindowState& window, int64_t now_us);
void downlink_local_latency_trace_mark_decode_start(DownlinkLocalLatencyTrace& trace, int64_t now_us);
void downlink_local_latency_trace_mark_output_ready(DownlinkLocalLatencyTrace& trace, int64_t now_us);

void downlink_local_latency_metrics_note_sample(DownlinkLocalLatencyWindowState& window, int64_t now_us,
                                                const DownlinkLocalLatencySample& sample);
void downlink_local_latency_metrics_note_unavailable(DownlinkLocalLatencyWindowState& window, int64_t now_us,
                                                     DownlinkLocalLatencyStage stage);
void downlink_local_latency_metrics_publish_due(DownlinkLocalLatencyWindowState& window, int64_t now_us);
// Takes the window by mutable reference because reading may close and publish the active window.
QavraMediaDownlinkLocalLatencyMetricsSnapshot downlink_local_latency_metrics_snapshot(
    DownlinkLocalLatencyWindowState& window, int64_t now_us);

inline void downlink_local_latency_metrics_reset_session(DownlinkLocalLatencyWindowState& window) {
  window.session = {};
}
// Drops the samples of the open window without publishing them; the next note opens a new window
// at its own time.
inline void downlink_local_latency_metrics_clear_active(DownlinkLocalLatencyWindowState& window) { window.active = {}; }

}  // namespace qavra::media
