/*
 * Keeps decoded units in order within a fixed capacity and owns their payloads while they are
 * inside. Both ways in share one insert, and clear empties the queue through pop, so the durations
 * and the overload flag are brought up to date wherever the contents change.
 */
#include "media/downlink/video/output_queue.h"

#include <algorithm>

#include "foundation/logger.h"

namespace qavra::media {
namespace {

constexpr Logger kLog{"downlink_video_output_queue"};

// A negative duration counts as nothing, on the way in as on the way out, so the sum is back at
// zero when the queue is empty.
int64_t carried_by(const QavraVideoOutputUnit& unit) { return std::max<int64_t>(unit.duration_us, 0); }

}  // namespace

DownlinkVideoOutputQueue::DownlinkVideoOutputQueue(size_t capacity, size_t high_mark, size_t low_mark)
    : capacity_(capacity), high_mark_(high_mark), low_mark_(std::min(high_mark, low_mark)) {}

// Units still held are only counted in the log, not discarded, so clear must run first.
DownlinkVideoOutputQueue::~DownlinkVideoOutputQueue() {
  if (!empty()) kLog.warn("[output_queue_destroy] leaked_units=%zu", size());
}

bool DownlinkVideoOutputQueue::push(QavraVideoOutputUnit& unit, const DownlinkLocalLatencyTrace& trace) {
  if (full() && LogThrottle::passes(++queue_full_count_)) {
    kLog.warn(
        "[output_queue_push] rejected reason=capacity_reached size=%zu capacity=%zu queue_full_count=%llu pts_us=%lld "
        "kind=%u",
        size(), capacity_, ull{queue_full_count_}, ll{unit.pts_us}, static_cast<unsigned>(unit.kind));
  }
  return insert(entries_.end(), unit, trace);
}

bool DownlinkVideoOutputQueue::push_front(QavraVideoOutputUnit& unit, const DownlinkLocalLatencyTrace& trace) {
  return insert(entries_.begin(), unit, trace);
}

bool DownlinkVideoOutputQueue::insert(std::deque<Entry>::iterator at, QavraVideoOutputUnit& unit,
                                      const DownlinkLocalLatencyTrace& trace) {
  if (!unit.payload || full()) return false;
  // The entry takes its copy before the caller's payload is nulled. A refusal above leaves the
  // unit untouched, and its payload with the caller.
  entries_.insert(at, {unit, trace});
  unit.payload = nullptr;
  carried_duration_us_ += carried_by(unit);
  update_levels();
  return true;
}

std::optional<DownlinkVideoOutputQueue::Entry> DownlinkVideoOutputQueue::pop() {
  if (empty()) return std::nullopt;
  const Entry entry = entries_.front();
  entries_.pop_front();
  carried_duration_us_ -= carried_by(entry.unit);
  update_levels();
  return entry;
}

size_t DownlinkVideoOutputQueue::clear(QavraVideoVout* vout) {
  const size_t count = size();
  while (std::optional<Entry> entry = pop()) {
    if (const QavraError error = video::qavra_video_vout_discard_output(vout, &entry->unit)) {
      kLog.warn("[output_queue_clear] discard_failed error=%d pts_us=%lld kind=%u", error, ll{entry->unit.pts_us},
                static_cast<unsigned>(entry->unit.kind));
    }
  }
  queue_full_count_ = 0;
  return count;
}

void DownlinkVideoOutputQueue::update_levels() {
  // With marks of 8 and 4, the flag is set at 8 units, holds down to 5 and clears at 4; growing
  // back to 7 does not set it again. A high mark of 0 turns it off.
  overloaded_ = high_mark_ != 0 && (size() >= high_mark_ || (overloaded_ && size() > low_mark_));
  buffered_duration_us_ = empty() ? 0 : entries_.back().unit.pts_us - entries_.front().unit.pts_us;
  if (buffered_duration_us_ >= 0) return;
  kLog.warn("[output_queue_buffered_duration] corrected reason=negative_duration front_pts=%lld back_pts=%lld",
            ll{entries_.front().unit.pts_us}, ll{entries_.back().unit.pts_us});
  buffered_duration_us_ = 0;
}

}  // namespace qavra::media
