#pragma once

#include <atomic>
#include <optional>

#include "foundation/logger.h"

namespace qavra::facade {

/// Follows the presentation times of all frames of one medium and direction, for a thinned-out log line.
class PtsTrace {
 public:
  struct Line {
    ull frame;
    ll delta_us;  ///< From the frame before; -1 for the first.
  };

  std::optional<Line> note(ll pts_us) {
    const ll previous_us = previous_us_.exchange(pts_us, std::memory_order_relaxed);
    const auto count = throttle_.tick();
    if (!count) return std::nullopt;
    return Line{*count, previous_us < 0 || pts_us < 0 ? -1 : pts_us - previous_us};
  }

 private:
  LogThrottle throttle_;
  std::atomic<ll> previous_us_{-1};
};

}  // namespace qavra::facade
