/*
 * Holds encoded packets ahead of the decoder and steers by how many milliseconds of them are
 * waiting. It fills up to a water mark, then runs steady; a backlog above one and a half times the
 * mark is watched, and drained if it persists. An underflow doubles the mark and starts filling
 * again, while a long calm lowers it step by step. Packets enter through push, and modes change in
 * update_policy and note_underflow. A maximum of 0 switches all of this off.
 */
#include "media/downlink/packet_buffer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "foundation/logger.h"

namespace qavra::media {
namespace {

using enum DownlinkPacketBufferMode;

constexpr Logger kLog{"downlink_packet_buffer"};

// Filling ends after this time even if the water mark was not reached, so a slow source is not
// held back forever.
constexpr uint64_t kBufferingTimeoutMs = 5000;
constexpr uint64_t kCalmBeforeShrinkMs = 20'000;
constexpr uint64_t kShrinkIntervalMs = 5000;
constexpr uint64_t kOverloadBeforeDrainMs = 10'000;
constexpr uint64_t kRestAfterDrainMs = 15'000;

const char* mode_name(DownlinkPacketBufferMode mode) {
  switch (mode) {
    case kBuffering: return "buffering";
    case kSteady: return "steady";
    case kOverloadObserving: return "overload_observing";
    case kDraining: return "draining";
    case kPassthrough: return "passthrough";
  }
  return "unknown";
}

// A timer of 0 is not running, so it has not lasted, and for is_recent it is not recent either.
// Callers must therefore pass times above 0.
bool has_lasted(uint64_t since_ms, uint64_t period_ms, uint64_t now_ms) {
  return since_ms != 0 && now_ms >= since_ms + period_ms;
}

bool is_recent(uint64_t event_ms, uint64_t period_ms, uint64_t now_ms) {
  return event_ms != 0 && now_ms < event_ms + period_ms;
}

/// The application chooses the maximum, so a water mark may be as large as its type allows.
int32_t scaled(int64_t water_mark_ms, int numerator, int denominator) {
  return static_cast<int32_t>(
      std::min<int64_t>(water_mark_ms * numerator / denominator, std::numeric_limits<int32_t>::max()));
}

}  // namespace

void DownlinkPacketBuffer::configure_observability(uint64_t downlink_id, const char* media_kind) {
  downlink_id_ = downlink_id;
  media_kind_ = media_kind ? media_kind : "unknown";
}

// A maximum of 0 can come only from the strategy without a buffer: automatic needs at least 1 ms
// if a maximum is given. A refused combination returns false and leaves the settings as they were.
// An accepted one restarts the water mark and mode at once, but keeps queued packets and timers.
bool DownlinkPacketBuffer::configure_buffer_options(const QavraOutputBufferOptions& options) {
  if (options.strategy == QAVRA_OUTPUT_BUFFER_STRATEGY_NO_BUFFER && !options.has_max) {
    max_water_mark_ms_ = 0;
  } else if (options.strategy == QAVRA_OUTPUT_BUFFER_STRATEGY_AUTOMATIC && (!options.has_max || options.max_ms >= 1)) {
    max_water_mark_ms_ = options.has_max ? options.max_ms : kDefaultMaxWaterMarkMs;
  } else {
    return false;
  }
  apply_max_water_mark();
  return true;
}

// The mark begins at the lowest level, not at the maximum, and grows only through underflows.
void DownlinkPacketBuffer::apply_max_water_mark() {
  water_mark_ms_ = lowest_water_mark_ms();
  mode_ = max_water_mark_ms_ == 0 ? kPassthrough : kBuffering;
}

void DownlinkPacketBuffer::reset_policy_for_start(uint64_t now_ms) {
  // The queue is emptied directly rather than through clear(), since the counters restart from
  // zero here anyway.
  queue_.clear();
  apply_max_water_mark();
  // Needs the mode chosen just above: the filling timer runs only when there is a filling phase.
  // The timers not named here go back to 0.
  times_ = {.buffering_started = mode_ == kBuffering ? now_ms : 0};
  drain_count_ = 0;
  counters_ = {};
  log_event(mode_ == kBuffering ? "predecode_config_applied" : "predecode_passthrough_start", mode_, mode_, "start");
}

// Makes at most one mode change per call. A burst that ends the filling phase is judged as
// overload on the next call at the earliest.
void DownlinkPacketBuffer::update_policy(uint64_t now_ms) {
  switch (mode_) {
    case kBuffering: return update_buffering(now_ms);
    case kSteady: return update_steady(now_ms);
    case kOverloadObserving: return update_overload_observing(now_ms);
    case kDraining: return update_draining(now_ms);
    case kPassthrough: return;
  }
}

void DownlinkPacketBuffer::update_buffering(uint64_t now_ms) {
  if (ingress_ms() < water_mark_ms_ && !has_lasted(times_.buffering_started, kBufferingTimeoutMs, now_ms)) return;
  // This is the only place that sets the calm timer, so passing through overload or draining does
  // not restart it, but an underflow does once filling has ended again.
  times_.steady_since = now_ms;
  change_mode(kSteady, "predecode_buffering_complete", "watermark_or_timeout");
}

void DownlinkPacketBuffer::update_steady(uint64_t now_ms) {
  // Shrinking comes first, so the overload test below already uses the lowered mark.
  shrink_if_calm(now_ms);
  // After a drain, overload is ignored for a while, which keeps the buffer from going straight
  // back into another one.
  if (ingress_ms() <= overload_water_mark_ms() || is_recent(times_.drain_completed, kRestAfterDrainMs, now_ms)) return;
  times_.overload_started = now_ms;
  change_mode(kOverloadObserving, "predecode_overload_start", "above_overload_watermark");
}

// Between the two marks nothing changes and the timer runs on. With a mark of 200 ms, 250 ms keeps
// observing, 200 ms returns to steady, and more than 300 ms drains once 10 s have passed since the
// overload began.
void DownlinkPacketBuffer::update_overload_observing(uint64_t now_ms) {
  if (ingress_ms() <= water_mark_ms_) {
    change_mode(kSteady, "predecode_overload_complete", "below_current_watermark");
  } else if (ingress_ms() > overload_water_mark_ms() &&
             has_lasted(times_.overload_started, kOverloadBeforeDrainMs, now_ms)) {
    ++drain_count_;
    change_mode(kDraining, "predecode_drain_start", "overload_sustained");
  }
}

void DownlinkPacketBuffer::update_draining(uint64_t now_ms) {
  // Draining goes down to the water mark itself, not just below the overload mark, so the mode
  // does not flip back and forth around one threshold.
  if (ingress_ms() > water_mark_ms_) return;
  times_.drain_completed = now_ms;
  change_mode(kSteady, "predecode_drain_complete", "below_current_watermark");
}

void DownlinkPacketBuffer::shrink_if_calm(uint64_t now_ms) {
  if (water_mark_ms_ <= lowest_water_mark_ms() || !has_lasted(times_.steady_since, kCalmBeforeShrinkMs, now_ms) ||
      is_recent(times_.last_shrink, kShrinkIntervalMs, now_ms)) {
    return;
  }
  // Each step takes off a fifth and stops at the lowest mark: 1000 ms becomes 800, then 640, at
  // least 5 s apart.
  water_mark_ms_ = std::max(scaled(water_mark_ms_, 4, 5), lowest_water_mark_ms());
  times_.last_shrink = now_ms;
  log_event("predecode_watermark_shrink", mode_, mode_, "stable_window");
}

void DownlinkPacketBuffer::note_underflow(uint64_t now_ms) {
  const Mode before = mode_;
  // While filling, an empty queue is expected, and passthrough has no mark to raise.
  if (before == kBuffering || before == kPassthrough) return;
  // Logged before the mark is changed, so this line shows the mark that proved too low and the
  // expand line shows the new one.
  log_event("predecode_underflow_noted", before, kBuffering, "empty_ingress");
  // Without a fresh start time, the old one could already exceed the timeout and end the new
  // filling phase at once.
  times_.buffering_started = now_ms;
  const bool expands = water_mark_ms_ < max_water_mark_ms_;
  // Doubles up to the maximum: with a maximum of 1000 ms, 640 becomes 1000 rather than 1280. At
  // the maximum the buffer still refills, but no expansion is logged.
  water_mark_ms_ = std::min(scaled(water_mark_ms_, 2, 1), max_water_mark_ms_);
  change_mode(kBuffering, "predecode_buffering_start", "underflow");
  if (expands) log_event("predecode_watermark_expand", before, kBuffering, "underflow");
}

// A full queue refuses the new packet and keeps the older ones; the false result tells the caller.
bool DownlinkPacketBuffer::push(QavraMediaEncodedPacket packet) {
  if (queue_.push(std::move(packet))) {
    ++counters_.accepted;
    return true;
  }
  ++counters_.rejected_capacity;
  log_event("downlink_capacity_limit_reached", mode_, mode_, "predecode_capacity");
  return false;
}

void DownlinkPacketBuffer::clear() {
  // The size must be read before the queue is emptied, or the count would grow by 0.
  counters_.lifecycle_cleanup += size();
  queue_.clear();
}

DownlinkPacketBufferSnapshot DownlinkPacketBuffer::snapshot() const {
  return {.size = size(),
          .capacity = capacity(),
          .requested_max_water_mark_ms = max_water_mark_ms_,
          .max_water_mark_ms = max_water_mark_ms_,
          .current_water_mark_ms = water_mark_ms_,
          .overload_water_mark_ms = overload_water_mark_ms(),
          .mode = mode_,
          .speed_factor = speed_factor(),
          .drain_count = drain_count_,
          .ingress_duration_ms = ingress_ms(),
          .carried_duration_ms = carried_duration_us() / kUsPerMs,
          .counters = counters_};
}

int32_t DownlinkPacketBuffer::lowest_water_mark_ms() const { return std::min(max_water_mark_ms_, kBaseWaterMarkMs); }

// One and a half times the mark, so 250 ms gives 375, capped at the largest int32_t.
int32_t DownlinkPacketBuffer::overload_water_mark_ms() const { return scaled(water_mark_ms_, 3, 2); }

void DownlinkPacketBuffer::change_mode(Mode mode, const char* event, const char* reason) {
  const Mode before = std::exchange(mode_, mode);
  log_event(event, before, mode, reason);
}

// Both modes are passed in because note_underflow reports a move to buffering before mode_ has
// changed. The marks, backlog and counters are read at the time of the call, so the place of a
// call among the updates decides what its line shows.
void DownlinkPacketBuffer::log_event(const char* event, Mode before, Mode after, const char* reason) const {
  kLog.info(
      "[predecode_watermark] event=%s downlink_id=%llu media_kind=%s predecode_requested_max_water_mark_ms=%d "
      "predecode_current_water_mark_ms=%d predecode_max_water_mark_ms=%d predecode_overload_water_mark_ms=%d "
      "predecode_ingress_duration_ms=%lld predecode_mode_before=%s predecode_mode_after=%s "
      "postdecode_pending_duration_ms=0 postdecode_overload=0 consumer_fast_mode=%d speed_factor=%u drain_count=%llu "
      "reason=%s encoded_accepted_count=%llu encoded_rejected_capacity_count=%llu encoded_decoded_success_count=%llu "
      "encoded_decode_failed_count=%llu encoded_lifecycle_cleanup_count=%llu encoded_capacity_cleanup_count=%llu "
      "encoded_policy_drop_count=%llu encoded_pending_count=%zu policy_drop_count=%llu",
      event, ull{downlink_id_}, media_kind_, max_water_mark_ms_, water_mark_ms_, max_water_mark_ms_,
      overload_water_mark_ms(), ll{ingress_ms()}, mode_name(before), mode_name(after), speed_factor() > 1,
      speed_factor(), ull{drain_count_}, reason, ull{counters_.accepted}, ull{counters_.rejected_capacity},
      ull{counters_.decoded_success}, ull{counters_.decode_failed}, ull{counters_.lifecycle_cleanup},
      ull{counters_.capacity_cleanup}, ull{counters_.policy_drop}, size(), ull{counters_.policy_drop});
}

}  // namespace qavra::media
