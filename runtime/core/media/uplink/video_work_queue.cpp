/*
 * Queues video frames between producers and the one worker that encodes or submits them, on a raw
 * or an encoded route fixed at construction. Each push adds an item under the mutex, drops the
 * oldest when full and wakes the worker; take() hands items out in order and logs the statistics
 * between waits. A stop request empties both queues, after which push() and take() give nothing.
 */
#include "media/uplink/video_work_queue.h"

#include <algorithm>

#include "foundation/clock.h"

namespace qavra::media {
namespace {

constexpr const Logger& kLog = kVideoUplinkLog;

constexpr size_t kMostPictures = 12;
constexpr size_t kMostPackets = 24;
constexpr size_t kMostPacketBytes = 1 << 20;
constexpr std::chrono::microseconds kStatisticsPeriod = std::chrono::seconds(5);

}  // namespace

UplinkVideoWorkQueue::UplinkVideoWorkQueue(bool encoded_route, const QavraMediaUplinkVideoOptions& options)
    : encoded_route_(encoded_route), raw_queue_(kMostPictures), window_start_us_(monotonic_time_us()) {
  // The encoded route leaves this zeroed, because every pushed packet brings its own format.
  if (!encoded_route) format_ = {.codec = options.codec, .width = options.width, .height = options.height};
}

std::optional<UplinkVideoWorkQueue::Level> UplinkVideoWorkQueue::push(QavraMediaDecodedFrame picture) {
  const std::lock_guard lock(mutex_);
  if (stop_requested_) return std::nullopt;
  // The dropped picture goes back to the pool for its buffers. This takes the pool's mutex inside
  // ours, so nothing may take them the other way round.
  if (auto dropped = raw_queue_.push_drop_oldest(std::move(picture))) pictures.give_back(std::move(*dropped));
  ++enqueued_count_;
  changed_.notify_one();
  return level_locked();
}

std::optional<UplinkVideoWorkQueue::Level> UplinkVideoWorkQueue::push(QavraMediaEncodedVideoPacket packet) {
  const std::lock_guard lock(mutex_);
  if (stop_requested_) return std::nullopt;
  // Both limits count the new packet. With 1,000,000 bytes queued, a packet of 100,000 would make
  // 1,100,000, over 1,048,576, so the oldest goes. The loop ends on an empty queue, so a single
  // packet above the byte limit is still accepted.
  while (!encoded_queue_.empty() &&
         (encoded_queue_.size() >= kMostPackets || encoded_bytes_ + packet.payload.size() > kMostPacketBytes)) {
    pop_packet_locked();
    ++encoded_dropped_;
  }
  format_ = {packet.codec, packet.bitstream_format, packet.width, packet.height};
  encoded_queue_.push_back(std::move(packet));
  // The size is read from the queued packet, since the move has emptied `packet`.
  encoded_bytes_ += encoded_queue_.back().payload.size();
  ++enqueued_count_;
  changed_.notify_one();
  return level_locked();
}

std::optional<UplinkVideoWorkQueue::Item> UplinkVideoWorkQueue::take() {
  std::unique_lock lock(mutex_);
  do {
    // A timeout with nothing queued only gives the statistics their turn, and the outer loop waits
    // again.
    changed_.wait_for(lock, kStatisticsPeriod, [this] { return stop_requested_ || level_locked().depth != 0; });
    if (stop_requested_) {
      kLog.info("[uplink_video_worker_stop] observed queue_depth=%zu encoded_queue_depth=%zu processed=%llu",
                raw_queue_.size(), encoded_queue_.size(), ull{processed_count_});
      return std::nullopt;
    }
    log_statistics_if_due_locked();
  } while (level_locked().depth == 0);

  // Braces evaluate from left to right, so the level is what remains after this item has been
  // taken.
  if (encoded_route_) return Item{pop_packet_locked(), ++processed_count_, level_locked()};
  return Item{*raw_queue_.pop(), ++processed_count_, level_locked()};
}

void UplinkVideoWorkQueue::note_encode_time(uint64_t elapsed_us) {
  const std::lock_guard lock(mutex_);
  max_encode_us_ = std::max(max_encode_us_, elapsed_us);
}

void UplinkVideoWorkQueue::request_video_worker_stop() {
  const std::lock_guard lock(mutex_);
  kLog.info(
      "[uplink_video_worker_stop_request] clear_pending=%d queue_depth=%zu encoded_queue_depth=%zu processed=%llu",
      true, raw_queue_.size(), encoded_queue_.size(), ull{processed_count_});
  stop_requested_ = true;
  raw_queue_.clear();
  encoded_queue_.clear();
  changed_.notify_one();
}

UplinkVideoWorkQueue::Level UplinkVideoWorkQueue::level_locked() const {
  return encoded_route_ ? Level{encoded_queue_.size(), encoded_dropped_}
                        : Level{raw_queue_.size(), raw_queue_.dropped_count()};
}

QavraMediaEncodedVideoPacket UplinkVideoWorkQueue::pop_packet_locked() {
  QavraMediaEncodedVideoPacket packet = std::move(encoded_queue_.front());
  encoded_queue_.pop_front();
  // Every removal of a single packet must come through here, or the byte total drifts from the
  // queue.
  encoded_bytes_ -= packet.payload.size();
  return packet;
}

void UplinkVideoWorkQueue::log_statistics_if_due_locked() {
  const int64_t now_us = monotonic_time_us();
  if (now_us - window_start_us_ < kStatisticsPeriod.count()) return;
  const auto [depth, dropped] = level_locked();
  if (encoded_route_) {
    // From first to last timestamp: 1,000,000 and 1,100,000 give 100,000, and one packet gives 0.
    // Timestamps out of order can make it negative, so it is clamped when logged.
    const int64_t span_us = depth == 0 ? 0 : encoded_queue_.back().pts_us - encoded_queue_.front().pts_us;
    kLog.info(
        "[uplink_video_encoded_ingress_stats] queue_depth=%zu buffered_frames=%zu buffered_duration_us=%lld "
        "dropped=%zu "
        "submitted=%llu processed=%llu buffered_bytes=%zu codec=%d bitstream_format=%d width=%u height=%u",
        depth, depth, std::max<ll>(span_us, 0), dropped, ull{enqueued_count_}, ull{processed_count_}, encoded_bytes_,
        format_.codec, format_.bitstream_format, format_.width, format_.height);
  } else {
    kLog.info(
        "[uplink_video_buffer_stats] queue_depth=%zu buffered_frames=%zu buffered_duration_us=%lld max_encode_us=%llu "
        "dropped=%zu enqueued=%llu processed=%llu codec=%d width=%u height=%u",
        depth, depth, ll{raw_queue_.buffered_duration_us()}, ull{max_encode_us_}, dropped, ull{enqueued_count_},
        ull{processed_count_}, format_.codec, format_.width, format_.height);
  }
  // The next period counts from this log, so a late one is not followed by a burst.
  window_start_us_ = now_us;
  max_encode_us_ = 0;
}

}  // namespace qavra::media
