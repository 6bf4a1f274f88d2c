/// What a video downlink measures. The track mutex guards it. Times are monotonic microseconds.
#pragma once

#include <qavra/downlink_video.h>

#include "media/downlink/metrics.h"
#include "media/downlink/video/video_stutter.h"

namespace qavra::media {

struct DownlinkVideoMetricsState : DownlinkMetricsState {
  // 0 for what has not happened since the start.
  int64_t first_input_us = 0;
  int64_t first_decoded_us = 0;
  int64_t first_rendered_us = 0;
  DownlinkVideoStutterTracker stutter;
};

void downlink_video_metrics_note_decoded(DownlinkVideoMetricsState& metrics, int64_t now_us);
void downlink_video_metrics_note_render(DownlinkVideoMetricsState& metrics, int64_t now_us,
                                        const DownlinkLocalLatencySample& sample);
void downlink_video_metrics_reset_session(DownlinkVideoMetricsState& metrics);

QavraMediaDownlinkVideoMetricsSnapshot downlink_video_metrics_snapshot(DownlinkVideoMetricsState& metrics,
                                                                       int64_t now_us);
void downlink_video_metrics_maybe_log_periodic(DownlinkVideoMetricsState& metrics, int64_t now_us, const void* downlink,
                                               const QavraMediaDownlinkVideoDebugSnapshot& debug);

}  // namespace qavra::media
