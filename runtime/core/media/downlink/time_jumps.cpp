#include "media/downlink/time_jumps.h"

#include <algorithm>
#include <utility>

#include "media/downlink/track_state.h"

namespace qavra::media {
namespace {

/// The least jump that is told. Steps of the times shorter than this, or than the stream's own step, are left to the
/// following, which they move by no more than that.
constexpr int64_t kLeastJumpUs = 50'000;
/// A step of the times longer than this says nothing of the stream's own step.
constexpr int64_t kLongestStepUs = 500'000;
/// How much slower than the arrivals the least lateness rises: 10 ms a second.
constexpr int64_t kLatenessRiseDivisor = 100;
/// How much quicker the path may have become while a stream sent nothing: a queue that the stream filled drains in its
/// gap, and the first frame after it comes that much sooner after its time than those before. The following waits up to
/// the hold for the sound of a picture's time, so a change of delay up to that much is the path's to make; a sender
/// that starts its times anew moves them further.
constexpr int64_t kLongestPathChangeUs = kBufferingThresholdUs;

}  // namespace

int64_t DownlinkTimeJumps::interval_us() const {
  if (steps_us_[1] == 0) return steps_us_[0];
  return std::min(steps_us_[0], steps_us_[1]);
}

std::optional<int64_t> DownlinkTimeJumps::jump_of(int64_t step_us, int64_t arrival_step_us, int64_t lateness_us) const {
  const int64_t interval = interval_us();
  const int64_t least_us = std::max(kLeastJumpUs, interval);
  // Back: the times step less than the stream's own step, which no arrival can make, late or early.
  if (interval > 0 && step_us < interval - least_us) return step_us - interval;
  // Ahead: further than the arrival steps, and than a burst of frames could step. And sooner than any frame came after
  // its time, as a frame that the sender made only after those it left out comes no sooner.
  const bool beyond_arrival = step_us - std::max(arrival_step_us, interval) > least_us;
  if (!beyond_arrival || least_lateness_us_ - lateness_us <= least_us) return std::nullopt;
  // Where the frames came at their pace, the step was the stream's own one. After a gap it was the gap's, and what the
  // times stepped beyond the arrival may be the path's.
  const bool at_pace = interval > 0 && arrival_step_us <= interval + least_us;
  if (at_pace) return step_us - interval;
  if (step_us - arrival_step_us <= kLongestPathChangeUs) return std::nullopt;
  return step_us - arrival_step_us;
}

std::optional<int64_t> DownlinkTimeJumps::note(int64_t pts_us, int64_t arrived_us) {
  if (!last_) {
    last_ = {pts_us, arrived_us};
    least_lateness_us_ = arrived_us - pts_us;
    return std::nullopt;
  }
  const int64_t step_us = pts_us - last_->pts_us;
  const int64_t arrival_step_us = std::max<int64_t>(arrived_us - last_->arrived_us, 0);
  least_lateness_us_ += arrival_step_us / kLatenessRiseDivisor;
  const std::optional<int64_t> jump_us = jump_of(step_us, arrival_step_us, arrived_us - (pts_us - jumped_us_));
  if (jump_us) {
    jumped_us_ += *jump_us;
  } else if (step_us > 0 && step_us <= kLongestStepUs) {
    steps_us_[1] = std::exchange(steps_us_[0], step_us);
  }
  least_lateness_us_ = std::min(least_lateness_us_, arrived_us - (pts_us - jumped_us_));
  last_ = {pts_us, arrived_us};
  return jump_us;
}

}  // namespace qavra::media
