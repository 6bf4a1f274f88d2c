/// What the listener of an audio downlink experiences. The track mutex guards it. Times are monotonic microseconds.
#pragma once

#include <qavra/downlink_audio.h>

#include <optional>

#include "media/downlink/metrics.h"
#include "media/downlink/stutter_history.h"

namespace qavra::media {

/// A stutter lasts from the first buffer that came up short until sound is rendered again.
struct DownlinkAudioStutterAccumulator {
  DownlinkStutterHistory history;
  std::optional<DownlinkStutterEvent> gap;
};

void downlink_audio_stutter_accumulator_note_gap(DownlinkAudioStutterAccumulator& stutter, int64_t start_us,
                                                 int64_t end_us);
/// The first success starts the session.
void downlink_audio_stutter_accumulator_note_success(DownlinkAudioStutterAccumulator& stutter, int64_t now_us);
QavraMediaDownlinkStutterMetricsSnapshot downlink_audio_stutter_accumulator_snapshot(
    const DownlinkAudioStutterAccumulator& stutter, int64_t now_us);

struct DownlinkAudioMetricsState : DownlinkMetricsState {
  DownlinkAudioStutterAccumulator stutter;
};

void downlink_audio_metrics_reset_session(DownlinkAudioMetricsState& metrics);
QavraMediaDownlinkAudioMetricsSnapshot downlink_audio_metrics_snapshot(DownlinkAudioMetricsState& metrics,
                                                                       int64_t now_us);
void downlink_audio_metrics_maybe_log_periodic(DownlinkAudioMetricsState& metrics, int64_t now_us, const void* downlink,
                                               const QavraMediaDownlinkAudioDebugSnapshot& debug);

}  // namespace qavra::media
