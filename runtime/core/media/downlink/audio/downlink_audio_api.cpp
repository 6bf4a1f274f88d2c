/*
 * Offers the audio downlink to callers as plain functions on a handle. Nearly all of them first
 * turn the handle into a shared pointer, which keeps the downlink alive until the call returns
 * even if another thread releases it meanwhile. A handle that is no longer live gives
 * ALREADY_DESTROYED and a null argument gives INVALID_ARGUMENT, in that order. Settings and
 * snapshots are copied under the pipeline mutex, which the decode worker also takes; the rest is
 * passed on to the track.
 */
#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"
#include "media/downlink/audio/audio_track.h"

using namespace qavra;
using namespace qavra::media;

// On failure to create, the caller's pointer is null and the result is RESOURCE_EXHAUSTED, so the
// pointer never keeps an old value once it has passed the null check.
QavraError qavra_media_downlink_audio_create(QavraMediaDownlinkAudio** out_downlink) {
  if (!out_downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  *out_downlink = SharedHandle::create<QavraMediaDownlinkAudio>();
  return *out_downlink ? QAVRA_ERROR_OK : QAVRA_ERROR_RESOURCE_EXHAUSTED;
}

// Gives back the same handle with one more reference, which needs a release of its own. A handle
// that is not live gives null and adds nothing.
QavraMediaDownlinkAudio* qavra_media_downlink_audio_retain(QavraMediaDownlinkAudio* downlink) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (!live) return nullptr;
  downlink->retain();
  return downlink;
}

void qavra_media_downlink_audio_release(QavraMediaDownlinkAudio* downlink) {
  // A release of a handle that has been destroyed is turned away here, not counted against a later downlink's.
  if (const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink))
    exception_barrier([&] { live->release(); });
}

// Drops one reference just as release does, so the downlink lives on while others still hold
// theirs.
void qavra_media_downlink_audio_destroy(QavraMediaDownlinkAudio* downlink) {
  qavra_media_downlink_audio_release(downlink);
}

QavraError qavra_media_downlink_audio_set_aout(QavraMediaDownlinkAudio* downlink, QavraAudioAout* aout) {
  // The device is checked before the downlink, so a destroyed device is reported even when the
  // downlink is null. A null device passes this test and is refused below as an invalid argument.
  if (!is_null_or_live(aout)) return QAVRA_ERROR_ALREADY_DESTROYED;
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !aout) return QAVRA_ERROR_INVALID_ARGUMENT;
  // The decode worker copies this pointer under the same mutex just before it opens the device, so
  // it sees either the old device or the new one.
  const std::lock_guard lock(downlink->pipeline.mutex);
  downlink->aout = aout;
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_downlink_audio_set_options(QavraMediaDownlinkAudio* downlink,
                                                  const QavraMediaDownlinkAudioOptions* options) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !options) return QAVRA_ERROR_INVALID_ARGUMENT;
  // The options are replaced as a whole under the mutex. The worker copies them in one go when it
  // opens the processor and the device, so it cannot see half of an update.
  const std::lock_guard lock(downlink->pipeline.mutex);
  downlink->options = *options;
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_downlink_audio_set_buffer_options(QavraMediaDownlinkAudio* downlink,
                                                         const QavraOutputBufferOptions* options) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !options) return QAVRA_ERROR_INVALID_ARGUMENT;
  // No lock is taken here; the track gets the options and its result is returned as it is.
  return downlink->set_buffer_options(*options);
}

QavraError qavra_media_downlink_audio_set_observer(QavraMediaDownlinkAudio* downlink,
                                                   const QavraMediaDownlinkAudioObserver* observer, void* user_data) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  // An observer without on_state_changed is refused, since that callback is required. `user_data`
  // may be null, as it is handed on unchecked.
  if (!downlink || !observer || !observer->on_state_changed) return QAVRA_ERROR_INVALID_ARGUMENT;
  downlink->observer.set(observer, user_data);
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_downlink_audio_clear_observer(QavraMediaDownlinkAudio* downlink) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  downlink->observer.clear();
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_downlink_audio_start(QavraMediaDownlinkAudio* downlink) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  // Runs inside the exception barrier, since an exception must not pass through to a caller that
  // may be written in C.
  return emit(exception_barrier([&] { return downlink->start(); }));
}

QavraError qavra_media_downlink_audio_stop(QavraMediaDownlinkAudio* downlink) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  // The track's stop gives no result, so the lambda supplies OK for the barrier to return.
  return exception_barrier([&] {
    downlink->stop();
    return QAVRA_ERROR_OK;
  });
}

QavraError qavra_media_downlink_audio_submit_frame(QavraMediaDownlinkAudio* downlink,
                                                   const QavraAudioEncodedFrame* frame) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !frame) return QAVRA_ERROR_INVALID_ARGUMENT;
  // The live pointer held above spans the whole submit, so a release on another thread cannot free
  // the downlink halfway through it.
  return exception_barrier([&] { return downlink_audio_submit_frame(*downlink, *frame); });
}

QavraError qavra_media_downlink_audio_signal_end_of_stream(QavraMediaDownlinkAudio* downlink) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  return emit(downlink->signal_end_of_stream());
}

// Reads the playout clock without the pipeline mutex, so a caller that polls the position does not
// wait for the decoder or the render. The output is left untouched on an error.
QavraError qavra_media_downlink_audio_get_current_pts(QavraMediaDownlinkAudio* downlink, int64_t* out_pts_us) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !out_pts_us) return QAVRA_ERROR_INVALID_ARGUMENT;
  *out_pts_us = downlink->clock->read().pts_us;
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_downlink_audio_start_raw_dump(QavraMediaDownlinkAudio* downlink, const char* prefix) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] { return downlink->raw_dump->start_raw_dump_with_prefix(prefix); });
}

QavraError qavra_media_downlink_audio_stop_raw_dump(QavraMediaDownlinkAudio* downlink) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] { return downlink->raw_dump->stop_raw_dump(); });
}

QavraError qavra_media_downlink_audio_get_metrics_snapshot(QavraMediaDownlinkAudio* downlink,
                                                           QavraMediaDownlinkAudioMetricsSnapshot* out_snapshot) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !out_snapshot) return QAVRA_ERROR_INVALID_ARGUMENT;
  // The time is read after the mutex is taken, so a wait for the lock does not make the snapshot's
  // time older than the metrics it goes with.
  const std::lock_guard lock(downlink->pipeline.mutex);
  *out_snapshot = downlink_audio_metrics_snapshot(downlink->metrics, monotonic_time_us());
  return QAVRA_ERROR_OK;
}

// There is no result to report through, so a null or destroyed handle is passed over in silence.
void qavra_media_downlink_audio_reset_metrics_session(QavraMediaDownlinkAudio* downlink) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return;
  if (!downlink) return;
  exception_barrier([&] {
    const std::lock_guard lock(downlink->pipeline.mutex);
    downlink_audio_metrics_reset_session(downlink->metrics);
  });
}

QavraError qavra_media_downlink_audio_get_debug_snapshot(QavraMediaDownlinkAudio* downlink,
                                                         QavraMediaDownlinkAudioDebugSnapshot* out_snapshot) {
  const std::shared_ptr<QavraMediaDownlinkAudio> live = live_handle(downlink);
  if (downlink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!downlink || !out_snapshot) return QAVRA_ERROR_INVALID_ARGUMENT;
  // Copied as a whole under the mutex, so the fields of one snapshot belong together.
  const std::lock_guard lock(downlink->pipeline.mutex);
  *out_snapshot = downlink->run.debug;
  return QAVRA_ERROR_OK;
}
