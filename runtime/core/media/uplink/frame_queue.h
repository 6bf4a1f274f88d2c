#pragma once

#include <deque>
#include <optional>

#include "media/frames.h"

namespace qavra::media {

/// A bounded queue of pictures that, when full, gives up its oldest. Its owner's lock guards it.
class MediaFrameQueue {
 public:
  /// The capacity is at least 1.
  explicit MediaFrameQueue(size_t capacity) : capacity_(capacity) {}

  /// Gives the picture that had to make room, if one had to.
  std::optional<QavraMediaDecodedFrame> push_drop_oldest(QavraMediaDecodedFrame frame);
  std::optional<QavraMediaDecodedFrame> pop();
  void clear();

  size_t size() const { return frames_.size(); }
  size_t dropped_count() const { return dropped_count_; }
  /// From the first picture's time to the last one's.
  int64_t buffered_duration_us() const { return buffered_duration_us_; }

 private:
  void update_buffered_duration();

  const size_t capacity_;
  std::deque<QavraMediaDecodedFrame> frames_;
  size_t dropped_count_ = 0;
  int64_t buffered_duration_us_ = 0;
};

}  // namespace qavra::media
