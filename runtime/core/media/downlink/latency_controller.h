/// Watches how much media waits inside a downlink, and asks for double speed while that is too much. The track mutex
/// guards it. Times are monotonic microseconds.
#pragma once

#include <cstdint>

namespace qavra::media {

enum class DownlinkLatencyMode : int32_t {
  kStable,
  kBuffering,
  kLatencyOptimizing,
  kOverflow,
  kOutputBlocked,
  kFailed
};

/// A track fills the fields of its own kind.
struct DownlinkLatencyBacklogSnapshot {
  uint64_t packet_audio_depth = 0;
  int64_t packet_audio_duration_us = 0;
  uint64_t packet_video_depth = 0;
  int64_t packet_video_duration_us = 0;
  uint64_t audio_decoded_depth = 0;
  int64_t audio_decoded_duration_us = 0;
  int64_t audio_render_pending_duration_us = 0;
  uint64_t video_ready_depth = 0;
  int64_t video_ready_duration_us = 0;
  int64_t effective_local_delay_us = 0;  // What the controller acts on.
  bool decode_throttled = false;
  bool output_blocked = false;
};

struct DownlinkLatencyController {
  static constexpr int64_t kBaseWaterMarkUs = 200'000;

  /// Since when each condition has held; 0 while it does not.
  struct Since {
    int64_t above_enter_threshold = 0;
    int64_t below_water_mark = 0;
    int64_t above_overflow_threshold = 0;
    int64_t overflow_recovered = 0;
  };

  uint32_t speed_factor() const {
    return mode == DownlinkLatencyMode::kLatencyOptimizing || mode == DownlinkLatencyMode::kOverflow ? 2 : 1;
  }

  uint64_t downlink_id = 0;
  const char* media_kind = "aggregate";
  DownlinkLatencyMode mode = DownlinkLatencyMode::kStable;
  DownlinkLatencyMode previous_mode = DownlinkLatencyMode::kStable;
  int64_t water_mark_us = kBaseWaterMarkUs;
  uint64_t queue_full_count = 0;
  uint64_t render_success_count = 0;
  uint64_t underflow_count = 0;
  uint64_t blocked_count = 0;
  Since since;
  // 0 for what has not happened.
  int64_t buffering_started_us = 0;
  int64_t buffering_ended_us = 0;
  int64_t optimizing_started_us = 0;
  int64_t last_shrink_us = 0;
  int64_t stats_started_us = 0;
  int64_t last_stats_us = 0;
  DownlinkLatencyBacklogSnapshot backlog;
};

/// Numbers the downlinks of the process, from 1, for their log lines.
uint64_t downlink_latency_next_id();

void downlink_latency_controller_init(DownlinkLatencyController& controller, uint64_t id, const char* media_kind);
void downlink_latency_controller_reset_for_start(DownlinkLatencyController& controller);
void downlink_latency_controller_update(DownlinkLatencyController& controller,
                                        const DownlinkLatencyBacklogSnapshot& backlog, int64_t now_us);
void downlink_latency_controller_note_queue_full(DownlinkLatencyController& controller);
void downlink_latency_controller_note_render_success(DownlinkLatencyController& controller);
void downlink_latency_controller_note_underflow(DownlinkLatencyController& controller);

}  // namespace qavra::media
