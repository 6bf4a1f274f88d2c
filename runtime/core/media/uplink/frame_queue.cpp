/*
 * Keeps pictures in order of arrival and, when full, hands the oldest back to the caller to make
 * room. Pushing and popping both recompute the buffered time from the two ends.
 */
#include "media/uplink/frame_queue.h"

#include "foundation/logger.h"

namespace qavra::media {
namespace {

constexpr Logger kLog{"media_frame_queue"};

}  // namespace

std::optional<QavraMediaDecodedFrame> MediaFrameQueue::push_drop_oldest(QavraMediaDecodedFrame frame) {
  std::optional<QavraMediaDecodedFrame> oldest;
  // Relies on a capacity of at least 1, since front() below needs a picture. With 3, the fourth
  // push returns the first picture and leaves three.
  if (size() >= capacity_) {
    if (LogThrottle::passes(++dropped_count_)) {
      kLog.warn(
          "[frame_queue_push] dropped_oldest size=%zu capacity=%zu dropped=%zu oldest_pts_us=%lld new_pts_us=%lld",
          size(), capacity_, dropped_count_, ll{frames_.front().pts_us}, ll{frame.pts_us});
    }
    oldest = pop();
  }
  frames_.push_back(std::move(frame));
  update_buffered_duration();
  return oldest;
}

std::optional<QavraMediaDecodedFrame> MediaFrameQueue::pop() {
  if (frames_.empty()) return std::nullopt;
  QavraMediaDecodedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  update_buffered_duration();
  return frame;
}

void MediaFrameQueue::clear() {
  kLog.info("[frame_queue_clear] done size_before=%zu dropped_before=%zu buffered_before=%lld", size(), dropped_count_,
            ll{buffered_duration_us_});
  frames_.clear();
  dropped_count_ = 0;
  buffered_duration_us_ = 0;
}

void MediaFrameQueue::update_buffered_duration() {
  // Times of 0, 33000 and 66000 give 66000. The last picture's own duration is not counted, so a
  // single one gives 0.
  buffered_duration_us_ = frames_.empty() ? 0 : frames_.back().pts_us - frames_.front().pts_us;
  if (buffered_duration_us_ >= 0) return;
  kLog.warn("[frame_queue_buffered_duration] corrected reason=negative_duration front_pts=%lld back_pts=%lld",
            ll{frames_.front().pts_us}, ll{frames_.back().pts_us});
  buffered_duration_us_ = 0;
}

}  // namespace qavra::media
