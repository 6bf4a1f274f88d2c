/// The small state machines of a downlink track: what to report, and when its threads wait or end. The track mutex
/// guards them all. Times are monotonic microseconds.
#pragma once

#include <qavra/downlink.h>
#include <qavra/error.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qavra::media {

/// A track that has rendered nothing for this long counts as buffering.
inline constexpr int64_t kBufferingThresholdUs = 2'000'000;

/// Workers are woken when there is work. They also look this often, since the buffer's policy changes with time alone.
inline constexpr std::chrono::milliseconds kWorkerWait{5};

/// What the observer was told last.
struct DownlinkObserverState {
  QavraMediaDownlinkState state = QAVRA_MEDIA_DOWNLINK_STATE_STOPPED;
  QavraError error = QAVRA_ERROR_OK;
};

/// Records a report, and says whether the observer is to hear it.
bool downlink_observer_emit_state(DownlinkObserverState& last, QavraMediaDownlinkState state, QavraError error,
                                  bool force);

/// Each operation that returns true asks its caller to report the state just entered. Failed lasts until a start or
/// the next render.
struct DownlinkRenderStateMachine {
  int64_t first_activity_us = 0;
  int64_t last_render_us = 0;
  bool rendering = false;
  bool buffering = false;
  bool failed = false;
  QavraError failure_error = QAVRA_ERROR_OK;
};

inline void downlink_render_state_on_start(DownlinkRenderStateMachine& state) { state = {}; }
bool downlink_render_state_on_render_success(DownlinkRenderStateMachine& state, int64_t now_us);
bool downlink_render_state_should_emit_buffering(DownlinkRenderStateMachine& state, int64_t now_us,
                                                 int64_t threshold_us);
/// For a track that reports buffering by a rule of its own, so that its next render is reported too.
void downlink_render_state_mark_buffering(DownlinkRenderStateMachine& state);
bool downlink_render_state_mark_failed(DownlinkRenderStateMachine& state, QavraError error);

struct DownlinkWorkerControl {
  bool stop_requested = false;
  bool decode_throttled = false;
};

/// The end of a stream passes through the track in this order.
struct DownlinkDrainState {
  bool eos_signalled = false;
  bool decode_drained = false;
  bool eos_drained = false;
};

/// Every thread of a track sleeps on the one condition, and every change that may let one proceed notifies them all.
struct DownlinkTrackPipeline {
  std::mutex mutex;
  std::condition_variable condition;
  DownlinkWorkerControl control;
  DownlinkDrainState drain;
};

enum class DownlinkWaitResult { kProceed, kWaited, kExit };

void downlink_track_pipeline_prepare_start(DownlinkTrackPipeline& pipeline);
void downlink_track_pipeline_prepare_stop(DownlinkTrackPipeline& pipeline);

inline void downlink_worker_signal_eos(DownlinkDrainState& drain) { drain = {.eos_signalled = true}; }
void downlink_worker_note_decode_progress(DownlinkDrainState& drain, bool decode_idle);
/// True once the stream has ended and all of it is rendered.
bool downlink_worker_note_eos_render_progress(DownlinkDrainState& drain, bool render_idle);

bool downlink_track_pipeline_should_exit_locked(DownlinkTrackPipeline& pipeline, bool render_idle);
bool downlink_track_pipeline_note_decode_and_should_exit_locked(DownlinkTrackPipeline& pipeline, bool decode_idle,
                                                                bool render_idle);

/// Proceeds when there is a packet that may be decoded; otherwise waits once.
DownlinkWaitResult downlink_track_pipeline_wait_for_decode_locked(std::unique_lock<std::mutex>& lock,
                                                                  DownlinkTrackPipeline& pipeline, bool may_decode,
                                                                  bool ingress_empty, bool render_idle,
                                                                  std::chrono::milliseconds timeout);

/// Waits once if nothing is ready, and proceeds unless the track is stopped or drained.
DownlinkWaitResult downlink_track_pipeline_wait_for_render_locked(std::unique_lock<std::mutex>& lock,
                                                                  DownlinkTrackPipeline& pipeline, bool nothing_ready,
                                                                  std::chrono::milliseconds timeout);

}  // namespace qavra::media
