#pragma once

#include <qavra/downlink.h>

#include "media/packet_queue.h"

namespace qavra::media {

enum class DownlinkPacketBufferMode : uint32_t { kBuffering, kSteady, kOverloadObserving, kDraining, kPassthrough };

struct DownlinkPacketCounters {
  uint64_t accepted = 0;
  uint64_t rejected_capacity = 0;
  uint64_t decoded_success = 0;
  uint64_t decode_failed = 0;
  uint64_t lifecycle_cleanup = 0;
  uint64_t capacity_cleanup = 0;  // This and the next stay 0: the buffer never drops a packet by itself.
  uint64_t policy_drop = 0;
};

struct DownlinkPacketBufferSnapshot {
  size_t size;
  size_t capacity;
  int32_t requested_max_water_mark_ms;
  int32_t max_water_mark_ms;
  int32_t current_water_mark_ms;
  int32_t overload_water_mark_ms;
  DownlinkPacketBufferMode mode;
  uint32_t speed_factor;
  uint64_t drain_count;
  int64_t ingress_duration_ms;
  int64_t carried_duration_ms;
  DownlinkPacketCounters counters;
};

/// The packets of a downlink that wait for the decoder, with a water mark that doubles at each underflow and shrinks
/// while all is calm. It only advises: a pop always yields, and the track decides what to make of the mode and the
/// speed factor. The track mutex guards it. Times are monotonic milliseconds.
class DownlinkPacketBuffer {
 public:
  using Mode = DownlinkPacketBufferMode;

  explicit DownlinkPacketBuffer(size_t capacity) : queue_(capacity) {}

  void configure_observability(uint64_t downlink_id, const char* media_kind);
  /// False for options that make no sense, which change nothing.
  [[nodiscard]] bool configure_buffer_options(const QavraOutputBufferOptions& options);

  void reset_policy_for_start(uint64_t now_ms);
  /// Makes at most one change of mode.
  void update_policy(uint64_t now_ms);
  void note_underflow(uint64_t now_ms);
  void note_decoded_success() { ++counters_.decoded_success; }
  void note_decode_failed() { ++counters_.decode_failed; }

  [[nodiscard]] bool push(QavraMediaEncodedPacket packet);
  const QavraMediaEncodedPacket* peek() const { return queue_.peek(); }
  std::optional<QavraMediaEncodedPacket> pop() { return queue_.pop(); }
  void clear();

  bool empty() const { return size() == 0; }
  size_t size() const { return queue_.size(); }
  size_t capacity() const { return queue_.capacity(); }
  Mode mode() const { return mode_; }
  uint32_t speed_factor() const { return mode_ == Mode::kDraining ? 2 : 1; }
  int32_t current_water_mark_ms() const { return water_mark_ms_; }
  int32_t configured_max_buffer_watermark_ms() const { return max_water_mark_ms_; }
  uint64_t queue_full_count() const { return queue_.queue_full_count(); }
  int64_t buffered_duration_us() const { return queue_.buffered_duration_us(); }
  int64_t carried_duration_us() const { return queue_.carried_duration_us(); }
  DownlinkPacketBufferSnapshot snapshot() const;

 private:
  static constexpr int32_t kBaseWaterMarkMs = 200;
  static constexpr int32_t kDefaultMaxWaterMarkMs = 400;

  /// 0 for what has not happened.
  struct Times {
    uint64_t buffering_started = 0;
    uint64_t steady_since = 0;
    uint64_t overload_started = 0;
    uint64_t drain_completed = 0;
    uint64_t last_shrink = 0;
  };

  void apply_max_water_mark();
  void update_buffering(uint64_t now_ms);
  void update_steady(uint64_t now_ms);
  void update_overload_observing(uint64_t now_ms);
  void update_draining(uint64_t now_ms);
  void shrink_if_calm(uint64_t now_ms);
  void change_mode(Mode mode, const char* event, const char* reason);
  void log_event(const char* event, Mode before, Mode after, const char* reason) const;

  int64_t ingress_ms() const { return buffered_duration_us() / kUsPerMs; }
  int32_t lowest_water_mark_ms() const;
  int32_t overload_water_mark_ms() const;

  MediaPacketQueue queue_;
  uint64_t downlink_id_ = 0;
  const char* media_kind_ = "unknown";
  int32_t max_water_mark_ms_ = kDefaultMaxWaterMarkMs;  // 0 for passthrough.
  int32_t water_mark_ms_ = kBaseWaterMarkMs;
  Mode mode_ = Mode::kSteady;
  Times times_;
  uint64_t drain_count_ = 0;
  DownlinkPacketCounters counters_;
};

}  // namespace qavra::media
