/// The one timeline on which all the inputs of a runtime send.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

struct QavraMediaPtsTimeline;

namespace qavra::facade {

/// The monotonic clock, counted from the runtime's start, so that nothing captured has a negative time. Capture devices
/// stamp their frames on that clock already, so a microphone and a camera keep the distance at which they captured,
/// whichever opened first.
///
/// The times that an application gives its encoded inputs are brought onto it by an offset, taken from an input's
/// first frame and the moment it was submitted. Inputs whose first times lie about as far apart as their first
/// submissions are on one clock, and share the offset of the first of them: so sound and pictures keep exactly the
/// distances that the application gave them, also where the sound comes much later than the pictures of its time. An
/// input whose first time lies further than `kSameClockUs` from that clock is on another one, and is placed by its own
/// first submission, as if it had come in time.
class SendClock {
 public:
  /// Further apart than this, two inputs' times are on different clocks. A receiver waits as long for sound that is
  /// late, before it goes on without it.
  static constexpr std::int64_t kSameClockUs = 2'000'000;

  /// Where one encoded input's times go on the timeline. The clock's mutex guards it.
  struct Placement {
    std::uint64_t runtime = 0;  // The runtime that it was placed in; 0 for none.
    std::uint64_t offset_us = 0;
  };

  SendClock();

  /// For a new runtime, which starts `now_us` on the monotonic clock: the encoded inputs are placed anew.
  void restart(std::int64_t now_us);

  /// For the uplinks, which stamp on it. It lives as long as the process.
  QavraMediaPtsTimeline* timeline() const { return timeline_; }

  /// An application's time, on the devices' clock. `now_us` is the moment that it was submitted.
  std::int64_t from_application(Placement& placement, std::int64_t pts_us, std::int64_t now_us);
  /// The input's next frame is placed as a first one is.
  void forget(Placement& placement);

  /// The time since the origin, of a frame that is on the devices' clock.
  std::int64_t stamp(std::int64_t pts_us);

 private:
  QavraMediaPtsTimeline* const timeline_;
  std::mutex mutex_;  // A leaf: guards the fields below, and the placements.
  std::uint64_t runtime_ = 1;
  std::vector<std::uint64_t> application_offsets_us_;  // One for each clock, in the order they came.
};

/// The runtime's.
SendClock& send_clock();

}  // namespace qavra::facade
