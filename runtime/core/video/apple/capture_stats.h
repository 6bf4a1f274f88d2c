#pragma once

#include <cstdint>
#include <optional>

namespace qavra::video {

/// How a camera has kept time over some seconds.
struct CaptureWindow {
  std::uint64_t frames = 0;
  std::uint64_t elapsed_us = 0;
  std::uint64_t smallest_step_us = 0;
  std::uint64_t largest_step_us = 0;
  std::uint64_t total_frames = 0;

  double measured_fps() const { return 1e6 * frames / elapsed_us; }
};

/// Measures a camera by the times of its frames.
class CaptureStats {
 public:
  /// Counts a frame, unless its time is 0, and gives the window that it completes, if any.
  std::optional<CaptureWindow> update_capture_stats_locked(std::uint64_t pts_us);

 private:
  void restart_window(std::uint64_t pts_us);

  CaptureWindow window_;
  std::uint64_t window_start_us_ = 0;  // 0 before the first frame.
  std::uint64_t last_pts_us_ = 0;
};

}  // namespace qavra::video
