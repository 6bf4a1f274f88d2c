/*
 * Collects frame times into windows of at least five seconds; the frame that completes one window
 * also starts the next.
 */
#include "video/apple/capture_stats.h"

#include <algorithm>
#include <utility>

namespace qavra::video {
namespace {

constexpr std::uint64_t kWindowUs = 5'000'000;

}  // namespace

std::optional<CaptureWindow> CaptureStats::update_capture_stats_locked(std::uint64_t pts_us) {
  if (pts_us == 0) return std::nullopt;
  ++window_.total_frames;
  const std::uint64_t previous_us = std::exchange(last_pts_us_, pts_us);
  // A time before the window's start drops the unfinished window, as the unsigned elapsed time
  // would wrap.
  if (window_start_us_ == 0 || pts_us < window_start_us_) {
    restart_window(pts_us);
    return std::nullopt;
  }

  // The opening frame is not counted, so frames equals intervals: 50 frames in 5,000,000 us
  // measure 10 fps.
  ++window_.frames;
  window_.elapsed_us = pts_us - window_start_us_;
  if (pts_us > previous_us) {
    const std::uint64_t step_us = pts_us - previous_us;
    // 0 means no step yet.
    window_.smallest_step_us = window_.smallest_step_us == 0 ? step_us : std::min(window_.smallest_step_us, step_us);
    window_.largest_step_us = std::max(window_.largest_step_us, step_us);
  }
  if (window_.elapsed_us < kWindowUs) return std::nullopt;
  const CaptureWindow complete = window_;
  restart_window(pts_us);
  return complete;
}

void CaptureStats::restart_window(std::uint64_t pts_us) {
  window_start_us_ = pts_us;
  window_ = {.total_frames = window_.total_frames};
}

}  // namespace qavra::video
