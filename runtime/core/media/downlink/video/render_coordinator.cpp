/*
 * Turns the queue depths and output state it is given into a yes or no, remembering the last
 * answer so that the next one depends on it.
 */
#include "media/downlink/video/render_coordinator.h"

#include "foundation/logger.h"

namespace qavra::media {
namespace {

constexpr Logger kLog{"media_render_coordinator"};

}  // namespace

bool MediaRenderCoordinator::should_throttle(const MediaRenderPressure& pressure) {
  const bool overloaded = overload_duration_us_ > 0 && pressure.ingress_duration_us >= overload_duration_us_;
  // Between the marks the last answer stands: with high 6 and low 3, throttling starts at 6, holds
  // at 4 and ends at 3. A blocked output throttles at any depth.
  const bool throttled =
      pressure.output_blocked || pressure.ready_depth >= high_ || (throttled_ && pressure.ready_depth > low_);
  if (throttled != throttled_ || overloaded != overloaded_) {
    kLog.info(
        "[render_throttle] done prev_throttled=%d prev_overloaded=%d throttled=%d overloaded=%d ready_depth=%zu "
        "output_blocked=%d ingress_duration_us=%lld",
        throttled_, overloaded_, throttled, overloaded, pressure.ready_depth, pressure.output_blocked,
        ll{pressure.ingress_duration_us});
  }
  overloaded_ = overloaded;
  throttled_ = throttled;
  return throttled;
}

}  // namespace qavra::media
