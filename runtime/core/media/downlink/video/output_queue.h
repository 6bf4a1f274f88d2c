#pragma once

#include <deque>
#include <optional>

#include "media/frames.h"
#include "video/output_unit.h"

namespace qavra::media {

/// The decoded pictures that wait for their time. The track mutex guards it.
class DownlinkVideoOutputQueue {
 public:
  struct Entry {
    QavraVideoOutputUnit unit;
    DownlinkLocalLatencyTrace trace;
  };

  DownlinkVideoOutputQueue(size_t capacity, size_t high_mark, size_t low_mark);
  DownlinkVideoOutputQueue(const DownlinkVideoOutputQueue&) = delete;
  DownlinkVideoOutputQueue& operator=(const DownlinkVideoOutputQueue&) = delete;
  ~DownlinkVideoOutputQueue();

  /// Both take the unit's payload, or leave it to the caller when the queue is full.
  [[nodiscard]] bool push(QavraVideoOutputUnit& unit, const DownlinkLocalLatencyTrace& trace);
  [[nodiscard]] bool push_front(QavraVideoOutputUnit& unit, const DownlinkLocalLatencyTrace& trace);

  const Entry* peek() const { return empty() ? nullptr : &entries_.front(); }
  /// The caller must consume the unit.
  std::optional<Entry> pop();
  /// Discards every unit through `vout`, which may be null, and says how many there were.
  size_t clear(QavraVideoVout* vout);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool full() const { return size() >= capacity_; }
  /// From the first unit's time to the last one's.
  int64_t buffered_duration_us() const { return buffered_duration_us_; }
  /// The sum of the units' durations.
  int64_t carried_duration_us() const { return carried_duration_us_; }
  /// From reaching the high mark until falling to the low one.
  bool is_overloaded() const { return overloaded_; }

 private:
  bool insert(std::deque<Entry>::iterator at, QavraVideoOutputUnit& unit, const DownlinkLocalLatencyTrace& trace);
  void update_levels();

  const size_t capacity_;
  const size_t high_mark_;
  const size_t low_mark_;
  std::deque<Entry> entries_;
  uint64_t queue_full_count_ = 0;
  int64_t buffered_duration_us_ = 0;
  int64_t carried_duration_us_ = 0;
  bool overloaded_ = false;
};

}  // namespace qavra::media
