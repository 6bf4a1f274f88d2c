/*
 * Checks the arguments of the application's calls and passes them on to the uplink object. A
 * handle that is set but no longer live gives ALREADY_DESTROYED, and a null one INVALID_ARGUMENT.
 * The shared pointer taken from live_handle keeps the uplink in being until the call returns, even
 * if another thread destroys it meanwhile. Start, stop and destroy also go through the exception
 * barrier, so that a throw does not reach the application.
 */
#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"
#include "media/uplink/audio_uplink.h"

using namespace qavra;
using namespace qavra::media;

namespace {

constexpr const Logger& kLog = kAudioUplinkLog;

}  // namespace

// When the allocation fails, the caller's pointer is left null, not unchanged.
QavraError qavra_media_uplink_audio_create(QavraMediaUplinkAudio** out_uplink) {
  if (!out_uplink) return QAVRA_ERROR_INVALID_ARGUMENT;
  *out_uplink = SharedHandle::create<QavraMediaUplinkAudio>();
  if (*out_uplink) return QAVRA_ERROR_OK;
  kLog.error("[uplink_audio_create] failed reason=allocation_failed");
  return QAVRA_ERROR_MEDIA_UPLINK_CREATE_FAILED;
}

void qavra_media_uplink_audio_destroy(QavraMediaUplinkAudio* uplink) {
  if (!uplink) return kLog.warn("[uplink_audio_destroy] skipped reason=uplink_null");
  kLog.info("[uplink_audio_destroy] start uplink=%p", uplink);
  const std::shared_ptr<QavraMediaUplinkAudio> live = live_handle(uplink);
  if (!live) return kLog.warn("[uplink_audio_destroy] skipped reason=uplink_destroyed uplink=%p", uplink);
  // A running uplink and its Run hold each other, so dropping the reference alone would leave the
  // device capturing. The stop breaks that cycle, and `owner` keeps the object until it is done.
  if (const auto owner = uplink->drop_reference()) exception_barrier([&] { uplink->stop(); });
  kLog.info("[uplink_audio_destroy] done");
}

QavraError qavra_media_uplink_audio_set_ain(QavraMediaUplinkAudio* uplink, QavraAudioAin* ain) {
  // A null device passes this check and is refused below as an invalid argument. The device is
  // looked at first, so a destroyed one is reported even when the uplink is null.
  if (!is_null_or_live(ain)) return QAVRA_ERROR_ALREADY_DESTROYED;
  const std::shared_ptr<QavraMediaUplinkAudio> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!uplink || !ain) return QAVRA_ERROR_INVALID_ARGUMENT;
  uplink->set_ain(ain);
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_uplink_audio_set_pts_source(QavraMediaUplinkAudio* uplink, QavraMediaPtsTimeline* pts_source) {
  const std::shared_ptr<QavraMediaUplinkAudio> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!uplink) return QAVRA_ERROR_INVALID_ARGUMENT;
  // Null is allowed here, unlike for the device: it detaches the shared timeline, and the uplink
  // goes back to its own.
  if (!is_null_or_live(pts_source)) return QAVRA_ERROR_ALREADY_DESTROYED;
  uplink->set_pts_source(pts_source);
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_uplink_audio_set_options(QavraMediaUplinkAudio* uplink,
                                                const QavraMediaUplinkAudioOptions* options) {
  const std::shared_ptr<QavraMediaUplinkAudio> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  // Codec 0 passes, because set_options() replaces it with G.711 A-law.
  if (!uplink || !options || options->codec > QAVRA_MEDIA_CODEC_PCM ||
      !qavra_audio_is_supported_format(&options->format)) {
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  // Processing takes a single channel. Stereo is accepted with echo, gain and noise settings all
  // at 0, and refused as soon as one of them is not.
  if (wants_processing(*options) && options->format.channels != 1) {
    return QAVRA_ERROR_AUDIO_PROCESSING_CONFIGURATION_FAILED;
  }
  uplink->set_options(*options);
  return QAVRA_ERROR_OK;
}

// May come before or during a run: capture() looks for a sink at each block and goes no further
// without one.
QavraError qavra_media_uplink_audio_set_sink(QavraMediaUplinkAudio* uplink, const QavraMediaUplinkAudioSink* sink,
                                             void* user_data) {
  const std::shared_ptr<QavraMediaUplinkAudio> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!uplink || !sink || !sink->on_encoded_frame) return QAVRA_ERROR_INVALID_ARGUMENT;
  uplink->sink.set(sink, user_data);
  return QAVRA_ERROR_OK;
}

// Does not end the run. The device stays open and its blocks are still timed, so a sink set later
// gets frames whose times have moved on.
QavraError qavra_media_uplink_audio_clear_sink(QavraMediaUplinkAudio* uplink) {
  const std::shared_ptr<QavraMediaUplinkAudio> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!uplink) return QAVRA_ERROR_INVALID_ARGUMENT;
  uplink->sink.clear();
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_uplink_audio_set_observer(QavraMediaUplinkAudio* uplink,
                                                 const QavraMediaUplinkAudioObserver* observer, void* user_data) {
  const std::shared_ptr<QavraMediaUplinkAudio> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!uplink || !observer || !observer->on_state_changed) return QAVRA_ERROR_INVALID_ARGUMENT;
  uplink->observer.set(observer, user_data);
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_uplink_audio_clear_observer(QavraMediaUplinkAudio* uplink) {
  const std::shared_ptr<QavraMediaUplinkAudio> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!uplink) return QAVRA_ERROR_INVALID_ARGUMENT;
  uplink->observer.clear();
  return QAVRA_ERROR_OK;
}

QavraError qavra_media_uplink_audio_start(QavraMediaUplinkAudio* uplink) {
  const std::shared_ptr<QavraMediaUplinkAudio> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!uplink) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] { return uplink->start(); });
}

QavraError qavra_media_uplink_audio_stop(QavraMediaUplinkAudio* uplink) {
  const std::shared_ptr<QavraMediaUplinkAudio> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!uplink) return QAVRA_ERROR_INVALID_ARGUMENT;
  // stop() gives no result, so the lambda supplies OK, and an error can come only from the
  // barrier.
  return exception_barrier([&] {
    uplink->stop();
    return QAVRA_ERROR_OK;
  });
}
