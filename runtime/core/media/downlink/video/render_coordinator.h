#pragma once

#include <cstddef>
#include <cstdint>

namespace qavra::media {

struct MediaRenderPressure {
  size_t ingress_depth = 0;
  size_t ready_depth = 0;
  int64_t ingress_duration_us = 0;
  int64_t ready_duration_us = 0;
  bool output_blocked = false;
};

/// Holds the decoder back while pictures pile up or cannot be shown, so that a backlog stays in its small, encoded
/// form. The track mutex guards it.
class MediaRenderCoordinator {
 public:
  MediaRenderCoordinator(size_t high, size_t low, int64_t overload_duration_us)
      : high_(high), low_(low), overload_duration_us_(overload_duration_us) {}

  bool should_throttle(const MediaRenderPressure& pressure);
  bool is_throttled() const { return throttled_; }
  /// Only tells of a long backlog of packets; it throttles nothing.
  bool is_overloaded() const { return overloaded_; }

 private:
  const size_t high_;
  const size_t low_;
  const int64_t overload_duration_us_;
  bool throttled_ = false;
  bool overloaded_ = false;
};

}  // namespace qavra::media
