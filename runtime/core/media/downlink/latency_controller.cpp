/*
 * Judges from regular backlog reports whether a downlink runs level, refills, must catch up or is
 * overloaded. Each update stores the snapshot, handles a blocked output first, and otherwise moves
 * between modes by comparing the delay with a water mark. That mark doubles on entering buffering
 * and shrinks again in calm times. Conditions must last before they count, and the since fields
 * remember when each began. The controller has no lock of its own, so its owner must serialize the
 * calls.
 */
#include "media/downlink/latency_controller.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "foundation/logger.h"

namespace qavra::media {
namespace {

using Controller = DownlinkLatencyController;
using Mode = DownlinkLatencyMode;
using enum DownlinkLatencyMode;

constexpr Logger kLog{"downlink_latency"};

constexpr int64_t kMaxWaterMarkUs = 2'400'000;
// How long a delay must stay too high before catching up begins, and how long it must stay within
// the water mark before that ends.
constexpr int64_t kSettleUs = 500'000;
constexpr int64_t kOverflowDelayUs = 3'000'000;
constexpr int64_t kOverflowSustainUs = 10'000'000;
constexpr int64_t kBufferingTimeoutUs = 5'000'000;
// Counted from when the last catch-up began, not from when it ended.
constexpr int64_t kRestAfterOptimizingUs = 30'000'000;
constexpr int64_t kRestAfterBufferingUs = 20'000'000;
constexpr int64_t kShrinkIntervalUs = 5'000'000;
constexpr int64_t kStatsIntervalUs = 5'000'000;

const char* mode_name(Mode mode) {
  switch (mode) {
    case kStable: return "stable";
    case kBuffering: return "buffering";
    case kLatencyOptimizing: return "latency_optimizing";
    case kOverflow: return "overflow";
    case kOutputBlocked: return "output_blocked";
    case kFailed: return "failed";
  }
  return "unknown";
}

const char* transition_event(Mode from, Mode to) {
  // The order decides the name when two tests fit: leaving a blocked output for buffering is
  // logged as output_blocked_exit, not as buffering_start.
  if (to == kOutputBlocked) return "output_blocked_enter";
  if (from == kOutputBlocked) return "output_blocked_exit";
  if (to == kBuffering) return "buffering_start";
  if (from == kOverflow) return "overflow_exit";
  if (from == kBuffering) return "buffering_end";
  if (to == kLatencyOptimizing) return "latency_optimize_start";
  if (from == kLatencyOptimizing && to == kStable) return "latency_optimize_complete";
  return to == kOverflow ? "overflow_enter" : "mode_transition";
}

void log_transition(const Controller& c, const char* event, Mode before, const char* reason) {
  const DownlinkLatencyBacklogSnapshot& b = c.backlog;
  kLog.info(
      "[downlink_latency_transition] event=%s downlink_id=%llu media_kind=%s mode_before=%s mode_after=%s "
      "effective_local_delay_us=%lld current_watermark_us=%lld speed_factor=%u packet_audio_duration_us=%lld "
      "packet_video_duration_us=%lld audio_decoded_duration_us=%lld video_ready_duration_us=%lld output_blocked=%d "
      "reason=%s",
      event, ull{c.downlink_id}, c.media_kind, mode_name(before), mode_name(c.mode), ll{b.effective_local_delay_us},
      ll{c.water_mark_us}, c.speed_factor(), ll{b.packet_audio_duration_us}, ll{b.packet_video_duration_us},
      ll{b.audio_decoded_duration_us}, ll{b.video_ready_duration_us}, b.output_blocked, reason);
}

void set_water_mark(Controller& c, int64_t water_mark_us, const char* event, const char* reason) {
  // The new mark is stored before logging, so whatever the log derives from the controller already
  // reflects it. An unchanged mark logs nothing.
  const int64_t previous_us = std::exchange(c.water_mark_us, water_mark_us);
  if (previous_us == water_mark_us) return;
  const DownlinkLatencyBacklogSnapshot& b = c.backlog;
  kLog.info(
      "[downlink_latency_transition] event=%s downlink_id=%llu media_kind=%s mode_before=%s mode_after=%s "
      "effective_local_delay_us=%lld current_watermark_us=%lld previous_watermark_us=%lld speed_factor=%u "
      "packet_audio_duration_us=%lld packet_video_duration_us=%lld audio_decoded_duration_us=%lld "
      "video_ready_duration_us=%lld output_blocked=%d reason=%s",
      event, ull{c.downlink_id}, c.media_kind, mode_name(c.mode), mode_name(c.mode), ll{b.effective_local_delay_us},
      ll{water_mark_us}, ll{previous_us}, c.speed_factor(), ll{b.packet_audio_duration_us},
      ll{b.packet_video_duration_us}, ll{b.audio_decoded_duration_us}, ll{b.video_ready_duration_us}, b.output_blocked,
      reason);
}

bool has_lasted(int64_t since_us, int64_t period_us, int64_t now_us) {
  // A start of 0 means that the condition does not hold now, so it has not lasted for any time.
  return since_us != 0 && now_us - since_us >= period_us;
}

bool is_recent(int64_t event_us, int64_t period_us, int64_t now_us) {
  // Here 0 means that the event has not happened yet, so it blocks nothing.
  return event_us != 0 && now_us - event_us < period_us;
}

void track_condition(int64_t& since_us, bool holds, int64_t now_us) {
  // One update in which the condition fails clears the start, and the wait begins anew. While it
  // holds, the first time is kept.
  if (!holds) {
    since_us = 0;
  } else if (since_us == 0) {
    since_us = now_us;
  }
}

void change_mode(Controller& c, Mode mode, const char* reason, int64_t now_us) {
  if (c.mode == mode) return;
  const Mode before = c.previous_mode = std::exchange(c.mode, mode);
  // Going from overflow to optimizing carries on the same effort to catch up, so the start time is
  // not renewed.
  if (mode == kLatencyOptimizing && before != kOverflow) c.optimizing_started_us = now_us;
  if (mode == kOutputBlocked) ++c.blocked_count;
  if (mode == kBuffering) {
    c.buffering_started_us = now_us;
    // Doubles up to the cap: 800 ms becomes 1.6 s, then 2.4 s, and stays there.
    set_water_mark(c, std::min(2 * c.water_mark_us, kMaxWaterMarkUs), "watermark_expand", reason);
  } else if (before == kBuffering) {
    c.buffering_started_us = 0;
    // Starts the rest period that update_stable observes, whichever mode comes next.
    c.buffering_ended_us = now_us;
  }
  log_transition(c, transition_event(before, mode), before, reason);
}

/// Leaves for `next` once the delay has stayed within the water mark for a while.
void leave_once_recovered(Controller& c, int64_t& since_us, Mode next, const char* reason, int64_t now_us) {
  track_condition(since_us, c.backlog.effective_local_delay_us <= c.water_mark_us, now_us);
  if (!has_lasted(since_us, kSettleUs, now_us)) return;
  // Cleared so that the next stay in this mode has to earn its exit from the beginning.
  since_us = 0;
  change_mode(c, next, reason, now_us);
}

void update_stable(Controller& c, int64_t delay_us, int64_t now_us) {
  // For 20 s after buffering, neither catching up nor shrinking may begin, so the reserve just
  // built is not spent at once.
  if (is_recent(c.buffering_ended_us, kRestAfterBufferingUs, now_us)) return;
  if (has_lasted(c.since.above_enter_threshold, kSettleUs, now_us) &&
      !is_recent(c.optimizing_started_us, kRestAfterOptimizingUs, now_us)) {
    // The rest after optimizing keeps the mode from flipping back and forth when the delay soon
    // rises again.
    change_mode(c, kLatencyOptimizing, "delay_above_enter_threshold", now_us);
  } else if (c.water_mark_us > Controller::kBaseWaterMarkUs && delay_us <= c.water_mark_us &&
             !is_recent(c.last_shrink_us, kShrinkIntervalUs, now_us)) {
    c.last_shrink_us = now_us;
    // Takes off a fifth at most once in 5 s, and never goes below the base: 2.4 s becomes 1.92 s,
    // then 1.536 s.
    set_water_mark(c, std::max(c.water_mark_us * 4 / 5, Controller::kBaseWaterMarkUs), "watermark_shrink",
                   "stable_delay_within_watermark");
  }
}

void update_buffering(Controller& c, int64_t delay_us, int64_t now_us) {
  // The mark was already doubled on entry, so this waits for the larger reserve. The timeout ends
  // the wait if the sender never supplies that much.
  if (delay_us >= c.water_mark_us) {
    change_mode(c, kStable, "watermark_reached", now_us);
  } else if (has_lasted(c.buffering_started_us, kBufferingTimeoutUs, now_us)) {
    change_mode(c, kStable, "timeout", now_us);
  }
}

void update_unblocked(Controller& c, int64_t now_us) {
  const int64_t delay_us = c.backlog.effective_local_delay_us;
  if (c.mode == kOutputBlocked) {
    // A blocked output is left before anything else, and the rest of this update already works in
    // the new mode.
    change_mode(c, delay_us > c.water_mark_us ? kBuffering : kStable, "output_target_available", now_us);
  }
  // Tracked in each unblocked update, whatever the mode, so that the 10 s can run on across a
  // change between the other modes.
  track_condition(c.since.above_overflow_threshold, delay_us > kOverflowDelayUs, now_us);
  // Overflow does not go straight to stable. Once the delay has recovered it passes through
  // optimizing, which needs its own settled period.
  if (c.mode == kOverflow) {
    return leave_once_recovered(c, c.since.overflow_recovered, kLatencyOptimizing, "overflow_backlog_recovered",
                                now_us);
  }
  if (has_lasted(c.since.above_overflow_threshold, kOverflowSustainUs, now_us)) {
    return change_mode(c, kOverflow, "overload_sustain_met", now_us);
  }
  // Catching up begins above one and a half times the mark but ends only at the mark: with 800 ms,
  // above 1.2 s and at 800 ms. The gap between the two prevents constant switching.
  track_condition(c.since.above_enter_threshold, delay_us > c.water_mark_us + c.water_mark_us / 2, now_us);
  if (c.mode == kBuffering) {
    update_buffering(c, delay_us, now_us);
  } else if (c.mode == kLatencyOptimizing) {
    leave_once_recovered(c, c.since.below_water_mark, kStable, "delay_recovered_below_watermark", now_us);
  } else {
    update_stable(c, delay_us, now_us);
  }
}

bool shows_media(const DownlinkLatencyBacklogSnapshot& b) {
  return b.packet_audio_depth || b.packet_video_depth || b.audio_decoded_depth || b.video_ready_depth ||
         std::max({b.packet_audio_duration_us, b.packet_video_duration_us, b.audio_decoded_duration_us,
                   b.audio_render_pending_duration_us, b.video_ready_duration_us, b.effective_local_delay_us}) > 0;
}

void log_stats_if_due(Controller& c, int64_t now_us) {
  // Nothing is logged until media has been seen. The first line then comes at once, and later ones
  // at least 5 s apart, but only when an update arrives.
  if (c.stats_started_us == 0 || is_recent(c.last_stats_us, kStatsIntervalUs, now_us)) return;
  c.last_stats_us = now_us;
  const DownlinkLatencyBacklogSnapshot& b = c.backlog;
  kLog.info(
      "[downlink_latency_stats] downlink_id=%llu media_kind=%s mode=%s current_watermark_us=%lld speed_factor=%u "
      "packet_audio_depth=%llu packet_audio_duration_us=%lld packet_video_depth=%llu packet_video_duration_us=%lld "
      "audio_decoded_depth=%llu audio_decoded_duration_us=%lld audio_render_pending_duration_us=%lld "
      "video_ready_depth=%llu video_ready_duration_us=%lld effective_local_delay_us=%lld decode_throttled=%d "
      "output_blocked=%d queue_full_count=%llu render_success_count=%llu underflow_count=%llu blocked_count=%llu "
      "audio_silent_consumed_duration_us=0",
      ull{c.downlink_id}, c.media_kind, mode_name(c.mode), ll{c.water_mark_us}, c.speed_factor(),
      ull{b.packet_audio_depth}, ll{b.packet_audio_duration_us}, ull{b.packet_video_depth},
      ll{b.packet_video_duration_us}, ull{b.audio_decoded_depth}, ll{b.audio_decoded_duration_us},
      ll{b.audio_render_pending_duration_us}, ull{b.video_ready_depth}, ll{b.video_ready_duration_us},
      ll{b.effective_local_delay_us}, b.decode_throttled, b.output_blocked, ull{c.queue_full_count},
      ull{c.render_success_count}, ull{c.underflow_count}, ull{c.blocked_count});
}

}  // namespace

uint64_t downlink_latency_next_id() {
  static std::atomic<uint64_t> next_id{1};
  // Relaxed order is enough, since the ids only have to differ and guard no other data. They begin
  // at 1.
  return next_id.fetch_add(1, std::memory_order_relaxed);
}

void downlink_latency_controller_init(Controller& controller, uint64_t id, const char* media_kind) {
  // The assignment puts all other fields back to their defaults. A null kind keeps the default
  // name. Otherwise only the pointer is kept, so the text must outlive the controller.
  controller = {.downlink_id = id};
  if (media_kind) controller.media_kind = media_kind;
}

void downlink_latency_controller_reset_for_start(Controller& controller) {
  // The id and the kind are passed by value, so they survive the assignment that clears the
  // controller.
  downlink_latency_controller_init(controller, controller.downlink_id, controller.media_kind);
}

void downlink_latency_controller_update(Controller& controller, const DownlinkLatencyBacklogSnapshot& backlog,
                                        int64_t now_us) {
  // A failed controller stays so until it is initialised again: it takes no new backlog and logs
  // no more statistics.
  if (controller.mode == kFailed) return;
  controller.backlog = backlog;
  if (controller.stats_started_us == 0 && shows_media(backlog)) controller.stats_started_us = now_us;
  if (backlog.output_blocked) {
    change_mode(controller, kOutputBlocked, "output_target_unavailable", now_us);
    // Time spent blocked must not count towards any wait, so all of them restart once the output
    // is back.
    controller.since = {};
  } else {
    update_unblocked(controller, now_us);
  }
  log_stats_if_due(controller, now_us);
}

void downlink_latency_controller_note_queue_full(Controller& controller) {
  ++controller.queue_full_count;
  // Counts and logs but leaves the mode alone, so the log shows the same mode before and after.
  log_transition(controller, "queue_full_failed", controller.mode, "capacity_reached");
}

void downlink_latency_controller_note_render_success(Controller& controller) { ++controller.render_success_count; }

// An underflow is only counted here. It neither changes the mode nor raises the water mark.
void downlink_latency_controller_note_underflow(Controller& controller) { ++controller.underflow_count; }

}  // namespace qavra::media
