/*
 * Holds the decisions of a downlink's threads about what to tell the observer, when playback
 * counts as buffering or failed, and when a worker should wait, go on or exit. An end of stream
 * drains in steps: it is signalled, then the decoder is found idle, then the renderer, and only
 * then do the workers exit. A requested stop skips these steps. The waits release the caller's
 * lock while they sleep, and judge the state anew at the next call.
 */
#include "media/downlink/track_state.h"

#include <utility>

namespace qavra::media {

// Remembers a state only when it returns true, so `last` is what the observer was last to be told,
// forced repetitions included.
bool downlink_observer_emit_state(DownlinkObserverState& last, QavraMediaDownlinkState state, QavraError error,
                                  bool force) {
  if (!force && state == last.state && error == last.error) return false;
  last = {state, error};
  return true;
}

bool downlink_render_state_on_render_success(DownlinkRenderStateMachine& state, int64_t now_us) {
  // Playback has outlived the failure, which is therefore over.
  state.failed = false;
  state.failure_error = QAVRA_ERROR_OK;
  if (state.first_activity_us == 0) state.first_activity_us = now_us;
  state.last_render_us = now_us;
  state.buffering = false;
  // True only for the render that begins playback or resumes it after buffering or a failure, not
  // for those that follow.
  return !std::exchange(state.rendering, true);
}

bool downlink_render_state_should_emit_buffering(DownlinkRenderStateMachine& state, int64_t now_us,
                                                 int64_t threshold_us) {
  if (threshold_us <= 0 || state.failed) return false;
  if (state.first_activity_us == 0) state.first_activity_us = now_us;
  // Before the first render, time counts from the first call. With a threshold of 200,000 us and a
  // last render at 1,000,000, buffering begins at 1,200,000. It is reported once, until a render
  // clears it.
  const int64_t reference_us = state.last_render_us != 0 ? state.last_render_us : state.first_activity_us;
  if (state.buffering || now_us - reference_us < threshold_us) return false;
  downlink_render_state_mark_buffering(state);
  return true;
}

void downlink_render_state_mark_buffering(DownlinkRenderStateMachine& state) {
  state.rendering = false;
  state.buffering = !state.failed;
}

bool downlink_render_state_mark_failed(DownlinkRenderStateMachine& state, QavraError error) {
  // The first error stands until a render succeeds or the state is reset; later failures don't
  // replace it.
  if (state.failed) return false;
  state.failed = true;
  state.rendering = state.buffering = false;
  state.failure_error = error ? error : QAVRA_ERROR_MEDIA_DOWNLINK_DECODE_FAILED;
  return true;
}

void downlink_track_pipeline_prepare_start(DownlinkTrackPipeline& pipeline) {
  // Clears the stop request of the previous run, which would make the new workers exit at once.
  pipeline.control = {};
  pipeline.drain = {};
}

void downlink_track_pipeline_prepare_stop(DownlinkTrackPipeline& pipeline) {
  pipeline.control = {.stop_requested = true};
  pipeline.drain = {};
}

void downlink_worker_note_decode_progress(DownlinkDrainState& drain, bool decode_idle) {
  // An idle decoder means nothing before the end is signalled, as more packets may come.
  if (decode_idle && drain.eos_signalled) drain.decode_drained = true;
}

bool downlink_worker_note_eos_render_progress(DownlinkDrainState& drain, bool render_idle) {
  if (!render_idle || !drain.decode_drained) return false;
  drain.eos_drained = true;
  return true;
}

bool downlink_track_pipeline_should_exit_locked(DownlinkTrackPipeline& pipeline, bool render_idle) {
  // With a stop requested, the drain is not looked at, so a stop alone never marks the stream as
  // drained.
  return pipeline.control.stop_requested || downlink_worker_note_eos_render_progress(pipeline.drain, render_idle);
}

bool downlink_track_pipeline_note_decode_and_should_exit_locked(DownlinkTrackPipeline& pipeline, bool decode_idle,
                                                                bool render_idle) {
  downlink_worker_note_decode_progress(pipeline.drain, decode_idle);
  return downlink_track_pipeline_should_exit_locked(pipeline, render_idle);
}

DownlinkWaitResult downlink_track_pipeline_wait_for_decode_locked(std::unique_lock<std::mutex>& lock,
                                                                  DownlinkTrackPipeline& pipeline, bool may_decode,
                                                                  bool ingress_empty, bool render_idle,
                                                                  std::chrono::milliseconds timeout) {
  if (pipeline.control.stop_requested) return DownlinkWaitResult::kExit;
  // Waiting packets go before the drain. If they are there but may not be decoded yet, the decoder
  // is not idle, so the thread waits instead of exiting.
  if (may_decode && !ingress_empty) return DownlinkWaitResult::kProceed;
  if (downlink_track_pipeline_note_decode_and_should_exit_locked(pipeline, ingress_empty, render_idle)) {
    return DownlinkWaitResult::kExit;
  }
  pipeline.condition.wait_for(lock, timeout);
  return DownlinkWaitResult::kWaited;
}

DownlinkWaitResult downlink_track_pipeline_wait_for_render_locked(std::unique_lock<std::mutex>& lock,
                                                                  DownlinkTrackPipeline& pipeline, bool nothing_ready,
                                                                  std::chrono::milliseconds timeout) {
  if (downlink_track_pipeline_should_exit_locked(pipeline, nothing_ready)) return DownlinkWaitResult::kExit;
  // Proceeding does not promise that something is ready: the wait may have timed out, so the
  // caller has to look again.
  if (nothing_ready) pipeline.condition.wait_for(lock, timeout);
  // The drain is judged by the next call: the last picture may have become ready during the wait.
  return pipeline.control.stop_requested ? DownlinkWaitResult::kExit : DownlinkWaitResult::kProceed;
}

}  // namespace qavra::media
