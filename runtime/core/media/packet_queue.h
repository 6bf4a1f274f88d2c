#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "media/frames.h"

namespace qavra::media {

/// A bounded queue of packets that knows how much media it holds. When full it refuses, and never discards. Its owner's
/// lock guards it.
class MediaPacketQueue {
 public:
  explicit MediaPacketQueue(size_t capacity) : capacity_(capacity) {}

  [[nodiscard]] bool push(QavraMediaEncodedPacket packet);
  const QavraMediaEncodedPacket* peek() const { return packets_.empty() ? nullptr : &packets_.front(); }
  std::optional<QavraMediaEncodedPacket> pop();
  void clear();

  size_t size() const { return packets_.size(); }
  size_t capacity() const { return capacity_; }
  uint64_t queue_full_count() const { return queue_full_count_; }
  /// From the first packet's time to the last one's. It works for packets whose duration is unknown.
  int64_t buffered_duration_us() const { return buffered_duration_us_; }
  /// The sum of the packets' durations.
  int64_t carried_duration_us() const { return carried_duration_us_; }

 private:
  void update_buffered_duration();

  const size_t capacity_;
  std::deque<QavraMediaEncodedPacket> packets_;
  uint64_t queue_full_count_ = 0;
  int64_t buffered_duration_us_ = 0;
  int64_t carried_duration_us_ = 0;
};

}  // namespace qavra::media
