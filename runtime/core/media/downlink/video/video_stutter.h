#pragma once

#include <vector>

#include "foundation/logger.h"
#include "media/downlink/stutter_history.h"

namespace qavra::media {

inline constexpr Logger kVideoMetricsLog{"downlink_video_metrics"};

/// Finds the gaps between pictures that are long for the stream's own cadence, and learns a new cadence from gaps that
/// agree. The track mutex guards it. Times are monotonic microseconds.
struct DownlinkVideoStutterTracker {
  int64_t last_render_us = 0;
  std::vector<int64_t> baseline_us;    // The latest normal intervals.
  std::vector<int64_t> candidates_us;  // The latest gaps since a normal interval.
  DownlinkStutterHistory history;
};

void downlink_video_stutter_tracker_note_render_success(DownlinkVideoStutterTracker& tracker, int64_t now_us);

/// A picture is due but has nowhere to go. That is not the stream's fault, so the gap counts only until now.
void downlink_video_stutter_tracker_note_suppression_boundary(DownlinkVideoStutterTracker& tracker, int64_t now_us);

QavraMediaDownlinkStutterMetricsSnapshot downlink_video_stutter_tracker_snapshot(
    const DownlinkVideoStutterTracker& tracker, int64_t now_us);

}  // namespace qavra::media
