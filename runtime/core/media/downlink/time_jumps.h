/// Tells where the times of one stream jump, from that stream alone.
#pragma once

#include <cstdint>
#include <optional>

namespace qavra::media {

/// A jump is a step of a stream's times that the arrival of its frames does not make: a picture 5 s ahead of the one
/// before it, while the two came 33 ms apart, or one behind it. Frames that come bunched after a stall, while their
/// times run on, make no jump; nor do frames that the sender left out while it could not send, since those after them
/// come no sooner than their times allow, but for what the path may have become quicker meanwhile. So each jump is
/// known as soon as the frame that makes it arrives, and no other stream is needed to tell it.
///
/// Times are microseconds; arrivals are monotonic. One frame is noted at a time, in the order they came.
class DownlinkTimeJumps {
 public:
  /// By how much the times jump at this frame, if they do.
  std::optional<int64_t> note(int64_t pts_us, int64_t arrived_us);

  /// All the jumps so far: a frame's time less this is on the times with which the stream began.
  int64_t jumped_us() const { return jumped_us_; }

 private:
  struct Frame {
    int64_t pts_us;
    int64_t arrived_us;
  };

  /// The stream's own step from one frame to the next: the shorter of the last two that were no jump, so that one gap
  /// does not count for it. 0 while it is not known.
  int64_t interval_us() const;
  std::optional<int64_t> jump_of(int64_t step_us, int64_t arrival_step_us, int64_t lateness_us) const;

  std::optional<Frame> last_;
  int64_t steps_us_[2] = {};
  /// The least that the frames came after their times, which rises slowly, so that it follows the clocks' drift and
  /// a lasting change of the path; but it stays low across a stall.
  int64_t least_lateness_us_ = 0;
  int64_t jumped_us_ = 0;
};

}  // namespace qavra::media
