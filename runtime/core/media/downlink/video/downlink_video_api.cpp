/*
 * Turns calls on a raw downlink pointer into calls on the live track behind it. The pointer is
 * looked up as a live handle before the track is touched, and much of the work then runs inside an
 * exception barrier, so that a throw there does not reach the caller. Where a function returns an
 * error, a destroyed handle gives QAVRA_ERROR_ALREADY_DESTROYED and a null one
 * QAVRA_ERROR_INVALID_ARGUMENT. The output size, the metrics and the debug data are read or reset
 * under the pipeline mutex.
 */
#include "foundation/clock.h"
#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"
#include "media/downlink/audio/audio_track.h"
#include "media/downlink/video/video_track.h"

using namespace qavra;
using namespace qavra::media;

namespace {

/// For an operation that has no error of its own.
template <typename Operation>
QavraError call(const QavraMediaDownlinkVideo* downlink, Operation operation) {
  // Callers leave the null check to this line: they turn away only a non-null pointer that is no
  // longer live, so a null downlink falls through to here.
  if (!downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] {
    operation();
    return QAVRA_ERROR_OK;
  });
}

}  // namespace

// The out pointer is written whether or not creation works, so after
// QAVRA_ERROR_RESOURCE_EXHAUSTED it holds null and whatever the caller kept there before is gone.
// On success the caller has a reference to give up with release or destroy.
QavraError qavra_media_downlink_video_create(QavraMediaDownlinkVideo** out_downlink) {
  if (!out_downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  *out_downlink = SharedHandle::create<QavraMediaDownlinkVideo>();
  return *out_downlink ? QAVRA_ERROR_OK : QAVRA_ERROR_RESOURCE_EXHAUSTED;
}

// Adds a reference and gives back the same pointer. A null result means that none was added, so
// the caller must not release for it.
QavraMediaDownlinkVideo* qavra_media_downlink_video_retain(QavraMediaDownlinkVideo* downlink) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (!live) return nullptr;
  downlink->retain();
  return downlink;
}

void qavra_media_downlink_video_release(QavraMediaDownlinkVideo* downlink) {
  // A release of a handle that has been destroyed is turned away here, not counted against a later downlink's.
  if (const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink))
    exception_barrier([&] { live->release(); });
}

// Gives up one reference, exactly as release does, so each retain needs a release or a destroy of
// its own.
void qavra_media_downlink_video_destroy(QavraMediaDownlinkVideo* downlink) {
  qavra_media_downlink_video_release(downlink);
}

// A null vout is accepted and passed on to the track; only one that has been destroyed is refused.
// The vout is checked before the downlink, so a destroyed vout with a null downlink gives
// QAVRA_ERROR_ALREADY_DESTROYED, not QAVRA_ERROR_INVALID_ARGUMENT.
QavraError qavra_media_downlink_video_set_vout(QavraMediaDownlinkVideo* downlink, QavraVideoVout* vout) {
  if (!is_null_or_live(vout)) return QAVRA_ERROR_ALREADY_DESTROYED;
  // The shared pointer is kept to the end of the function even though the work goes through the
  // raw one: it holds the downlink in being should another thread release the last reference
  // meanwhile.
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return call(downlink, [&] { downlink->set_vout(vout); });
}

QavraError qavra_media_downlink_video_set_options(QavraMediaDownlinkVideo* downlink,
                                                  const QavraMediaDownlinkVideoOptions* options) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !options) return QAVRA_ERROR_INVALID_ARGUMENT;
  return downlink->set_options(*options);
}

QavraError qavra_media_downlink_video_set_buffer_options(QavraMediaDownlinkVideo* downlink,
                                                         const QavraOutputBufferOptions* options) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !options) return QAVRA_ERROR_INVALID_ARGUMENT;
  return downlink->set_buffer_options(*options);
}

QavraError qavra_media_downlink_video_set_observer(QavraMediaDownlinkVideo* downlink,
                                                   const QavraMediaDownlinkVideoObserver* observer, void* user_data) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  // An observer without on_state_changed is refused, and so is a null one: taking an observer away
  // is left to clear_observer.
  if (!downlink || !observer || !observer->on_state_changed) return QAVRA_ERROR_INVALID_ARGUMENT;
  downlink->observer.set(observer, user_data);
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_downlink_video_clear_observer(QavraMediaDownlinkVideo* downlink) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  downlink->observer.clear();
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_downlink_video_follow_audio(QavraMediaDownlinkVideo* downlink, QavraMediaDownlinkAudio* audio) {
  if (!is_null_or_live(audio)) return QAVRA_ERROR_ALREADY_DESTROYED;
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!audio) return QAVRA_ERROR_INVALID_ARGUMENT;
  return call(downlink, [&] { downlink->follow_audio(*audio); });
}

QavraError qavra_media_downlink_video_follow_video(QavraMediaDownlinkVideo* downlink, QavraMediaDownlinkVideo* source) {
  if (!is_null_or_live(source)) return QAVRA_ERROR_ALREADY_DESTROYED;
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !source) return QAVRA_ERROR_INVALID_ARGUMENT;
  // The track can refuse to follow a video without throwing, so its own error is returned through
  // the barrier. Going through call would drop that error and report success.
  return exception_barrier([&] { return downlink->follow_video(*source); });
}

QavraError qavra_media_downlink_video_use_self_timing(QavraMediaDownlinkVideo* downlink) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return call(downlink, [&] { downlink->use_self_timing(); });
}

QavraError qavra_media_downlink_video_start(QavraMediaDownlinkVideo* downlink) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] { return downlink->start(); });
}

QavraError qavra_media_downlink_video_stop(QavraMediaDownlinkVideo* downlink) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return call(downlink, [&] { downlink->stop(); });
}

QavraError qavra_media_downlink_video_submit_frame(QavraMediaDownlinkVideo* downlink,
                                                   const QavraVideoEncodedFrame* frame) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  // A frame without bytes is refused here and is no way to end a stream: that is what
  // signal_end_of_stream is for.
  if (!downlink || !frame || !frame->data || frame->size == 0) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] { return downlink->submit_frame(*frame); });
}

QavraError qavra_media_downlink_video_signal_end_of_stream(QavraMediaDownlinkVideo* downlink) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return downlink ? downlink->signal_end_of_stream() : QAVRA_ERROR_INVALID_ARGUMENT;
}

QavraError qavra_media_downlink_video_get_output_size(QavraMediaDownlinkVideo* downlink, uint32_t* out_width,
                                                      uint32_t* out_height) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !out_width || !out_height) return QAVRA_ERROR_INVALID_ARGUMENT;
  // One lock covers both reads, so that the width and height belong together and are not taken
  // from either side of a change of size.
  const std::lock_guard lock(downlink->pipeline.mutex);
  *out_width = downlink->output_width;
  *out_height = downlink->output_height;
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_downlink_video_get_current_pts(QavraMediaDownlinkVideo* downlink, int64_t* out_pts_us) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !out_pts_us) return QAVRA_ERROR_INVALID_ARGUMENT;
  *out_pts_us = downlink->clock->read().pts_us;
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_downlink_video_start_raw_dump(QavraMediaDownlinkVideo* downlink, const char* prefix) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] { return downlink->raw_dump->start_raw_dump_with_prefix(prefix); });
}

QavraError qavra_media_downlink_video_stop_raw_dump(QavraMediaDownlinkVideo* downlink) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] { return downlink->raw_dump->stop_raw_dump(); });
}

QavraError qavra_media_downlink_video_get_metrics_snapshot(QavraMediaDownlinkVideo* downlink,
                                                           QavraMediaDownlinkVideoMetricsSnapshot* out_snapshot) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!out_snapshot) return QAVRA_ERROR_INVALID_ARGUMENT;
  return call(downlink, [&] {
    // The time is read with the lock already held, so a wait for the mutex does not make it older
    // than the metrics it goes with.
    const std::lock_guard lock(downlink->pipeline.mutex);
    *out_snapshot = downlink_video_metrics_snapshot(downlink->metrics, monotonic_time_us());
  });
}

// With no error to return, a null or destroyed downlink is passed over in silence: the null one
// fails inside call, whose result is dropped.
void qavra_media_downlink_video_reset_metrics_session(QavraMediaDownlinkVideo* downlink) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return;
  call(downlink, [&] {
    const std::lock_guard lock(downlink->pipeline.mutex);
    downlink_video_metrics_reset_session(downlink->metrics);
  });
}

QavraError qavra_media_downlink_video_get_debug_snapshot(QavraMediaDownlinkVideo* downlink,
                                                         QavraMediaDownlinkVideoDebugSnapshot* out_snapshot) {
  const std::shared_ptr<QavraMediaDownlinkVideo> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !out_snapshot) return QAVRA_ERROR_INVALID_ARGUMENT;
  // The whole struct is copied under the lock, so its fields agree with one another and the caller
  // can read the copy without locking.
  const std::lock_guard lock(downlink->pipeline.mutex);
  *out_snapshot = downlink->debug;
  return QAVRA_ERROR_OK;
}
