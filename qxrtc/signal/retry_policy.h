#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace qavra::rtc {

/// How long a listener waits before it makes its link again. The wait doubles with each loss, up to a longest that
/// is well inside a caller's patience, and starts again from the shortest only once a link has stayed up for a
/// while: a server that takes the link and then breaks it at once is not called again and again. Jitter keeps the
/// devices of a restarted server from all returning at once.
class RetryPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSteadyTime{10};

  void opened(Clock::time_point now) { opened_at_ = now; }

  /// The wait after a link was lost, or could not be made, at `now`. `random` picks it within its range.
  std::chrono::milliseconds lost(Clock::time_point now, std::uint64_t random) {
    if (opened_at_ && now - *opened_at_ >= kSteadyTime) failures_ = 0;
    opened_at_.reset();
    const std::uint64_t half = (kFirstRetryMs << failures_) / 2;
    failures_ = std::min(failures_ + 1, kMaxDoublings);
    return std::chrono::milliseconds(half + random % half);
  }

 private:
  static constexpr std::uint64_t kFirstRetryMs = 100;
  static constexpr int kMaxDoublings = 5;

  int failures_ = 0;
  std::optional<Clock::time_point> opened_at_;
};

}  // namespace qavra::rtc
