/// The one timeline on which all the inputs of a runtime send.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

struct QavraMediaPtsTimeline;

namespace qavra::facade {

/// The monotonic clock, counted from the first frame that any input sends. Capture devices stamp their frames on that
/// clock already, so a microphone and a camera keep the distance at which they captured, whichever opened first. The
/// times that an application gives its encoded inputs are brought onto it by one offset for all of them, taken from
/// the first such frame and the moment it was submitted: so sound and pictures on the application's own clock keep
/// exactly the distances that it gave them, whatever their first times are.
///
/// A frame before the origin has a negative time, which the wire carries as it is.
class SendClock {
 public:
  SendClock();

  /// For a new runtime: the next frame sets the origin and the offset again. No input may be running.
  void restart();

  /// For the uplinks, which stamp on it. It lives as long as the process.
  QavraMediaPtsTimeline* timeline() const { return timeline_; }

  /// An application's time, on the devices' clock. `now_us` is the moment that it was submitted.
  std::int64_t from_application(std::int64_t pts_us, std::int64_t now_us);

  /// The time since the origin, of a frame that is on the devices' clock.
  std::int64_t stamp(std::int64_t pts_us);

 private:
  QavraMediaPtsTimeline* const timeline_;
  std::mutex mutex_;  // A leaf: guards the offset.
  std::optional<std::uint64_t> application_offset_us_;
};

/// The runtime's.
SendClock& send_clock();

}  // namespace qavra::facade
