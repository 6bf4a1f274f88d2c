#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qavra::media {

/// Gives each captured block of sound a time, also when the device stamps them all alike. It follows the device's times
/// while they advance, and otherwise counts the samples, which unlike the moments of arrival have no jitter.
class CaptureClock {
 public:
  /// For a device that has been opened anew.
  void restart() { last_device_us_.reset(); }

  int64_t time_of_block(int64_t device_us, int64_t duration_us, int64_t now_us) {
    int64_t time_us = next_us_;
    if (!last_device_us_) {
      // Counted time can be a little ahead of the clock, and must not step back over a quick restart.
      time_us = device_us != 0 ? device_us : std::max(now_us - duration_us, next_us_);
    } else if (device_us > *last_device_us_) {
      time_us = device_us + offset_us_;
    }
    offset_us_ = time_us - device_us;
    last_device_us_ = device_us;
    next_us_ = time_us + duration_us;
    return time_us;
  }

 private:
  std::optional<int64_t> last_device_us_;
  int64_t offset_us_ = 0;
  int64_t next_us_ = 0;
};

}  // namespace qavra::media
