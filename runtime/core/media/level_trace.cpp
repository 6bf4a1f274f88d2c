/*
 * Logs the extremes and the mean level of the PCM frames that the throttle lets through, and does
 * not scan the others.
 */
#include "media/level_trace.h"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace qavra::media {

void LevelTrace::note(const QavraAudioPcmFrame& frame) {
  if (!frame.data || frame.samples_per_channel == 0) return;
  const auto count = throttle_.tick();
  if (!count) return;

  const std::span<const int16_t> samples(frame.data, frame.samples_per_channel);
  const auto [min, max] = std::ranges::minmax(samples);
  ull sum = 0;
  // The sample is widened to int first, so -32768 gives 32768 without overflow.
  for (const int16_t sample : samples) sum += std::abs(sample);
  // The delta reaches back to the last logged frame, not to the one just before.
  const int64_t last_pts_us = last_pts_us_.exchange(frame.pts_us);
  log_.info("[%s] frame=%llu pts_us=%lld delta_us=%lld min=%d max=%d mean_abs=%llu samples=%u", event_, *count,
            ll{frame.pts_us}, ll{last_pts_us == kNoPts ? -1 : frame.pts_us - last_pts_us}, min, max,
            sum / samples.size(), frame.samples_per_channel);
}

}  // namespace qavra::media
