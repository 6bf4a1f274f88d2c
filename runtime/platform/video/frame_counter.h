#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>

namespace qavra::platform {

/// Numbers the pictures given to an encoder, and remembers the time of each.
///
/// FFmpeg's encoders get these numbers as time stamps: their rate control assumes one tick per frame, and some refuse
/// a stamp that does not rise, which real times need not do.
class FrameCounter {
 public:
  std::int64_t number(std::int64_t pts_us) {
    if (times_.size() == kLongestDelay) times_.pop_front();
    times_.push_back(pts_us);
    return next_++;
  }

  std::optional<std::int64_t> time_of(std::int64_t frame) const {
    const std::int64_t oldest = next_ - std::ssize(times_);
    if (frame < oldest || frame >= next_) return std::nullopt;
    return times_[frame - oldest];
  }

 private:
  static constexpr std::size_t kLongestDelay = 64;

  std::deque<std::int64_t> times_;
  std::int64_t next_ = 0;
};

}  // namespace qavra::platform
