/*
 * Holds packets in order of arrival and keeps two measures of them up to date on each push and
 * pop: the span of their times and the sum of their durations.
 */
#include "media/packet_queue.h"

#include <algorithm>

#include "foundation/logger.h"

namespace qavra::media {
namespace {

constexpr Logger kLog{"media_packet_queue"};

}  // namespace

bool MediaPacketQueue::push(QavraMediaEncodedPacket packet) {
  // The packet was taken by value, so a refused one is gone unless the caller kept a copy.
  if (size() >= capacity_) {
    if (LogThrottle::passes(++queue_full_count_)) {
      kLog.warn(
          "[packet_queue_push] rejected reason=capacity_reached size=%zu capacity=%zu queue_full_count=%llu "
          "pts_us=%lld",
          size(), capacity_, ull{queue_full_count_}, ll{packet.pts_us});
    }
    return false;
  }
  packets_.push_back(std::move(packet));
  carried_duration_us_ += std::max<int64_t>(packets_.back().duration_us, 0);
  update_buffered_duration();
  return true;
}

std::optional<QavraMediaEncodedPacket> MediaPacketQueue::pop() {
  if (packets_.empty()) return std::nullopt;
  QavraMediaEncodedPacket packet = std::move(packets_.front());
  packets_.pop_front();
  // Must clamp just as push does, or the sum would drift from what is queued.
  carried_duration_us_ -= std::max<int64_t>(packet.duration_us, 0);
  update_buffered_duration();
  return packet;
}

void MediaPacketQueue::clear() {
  kLog.info("[packet_queue_clear] done size_before=%zu dropped_before=0 buffered_before=%lld", size(),
            ll{buffered_duration_us_});
  packets_.clear();
  queue_full_count_ = 0;
  buffered_duration_us_ = 0;
  carried_duration_us_ = 0;
}

void MediaPacketQueue::update_buffered_duration() {
  // Packets at 0, 40000 and 80000 us span 80000, though their durations may add up to 120000. A
  // lone packet spans nothing.
  buffered_duration_us_ = size() < 2 ? 0 : packets_.back().pts_us - packets_.front().pts_us;
  // Times may jump back within the queue, and callers are to see no negative span.
  if (buffered_duration_us_ >= 0) return;
  buffered_duration_us_ = 0;
  kLog.warn("[packet_queue_buffered_duration] corrected reason=negative_duration front_pts=%lld back_pts=%lld",
            ll{packets_.front().pts_us}, ll{packets_.back().pts_us});
}

}  // namespace qavra::media
