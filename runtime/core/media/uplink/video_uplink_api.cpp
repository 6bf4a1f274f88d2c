#include "foundation/error.h"
#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"
#include "foundation/text.h"
#include "media/uplink/video_uplink.h"

using namespace qavra;
using namespace qavra::media;

namespace {

constexpr const Logger& kLog = kVideoUplinkLog;

/// What a setter is given, for its log lines.
struct Argument {
  const char* name = nullptr;
  const void* value = nullptr;
  bool valid = true;
};

/// Checks the arguments of a setter or getter, and runs it between a start line and a done line.
template <typename Operation>
QavraError logged(const char* event, const QavraMediaUplinkVideo* uplink, Argument argument, Operation operation) {
  return exception_barrier([&]() -> QavraError {
    const std::string field = argument.name ? string_printf(" %s=%p", argument.name, argument.value) : "";
    kLog.info("[uplink_video_%s] start uplink=%p%s", event, uplink, field.c_str());
    if (!uplink || !argument.valid) {
      kLog.error("[uplink_video_%s] failed reason=invalid_argument", event);
      return QAVRA_ERROR_INVALID_ARGUMENT;
    }
    if constexpr (std::is_void_v<decltype(operation())>) {
      operation();
    } else if (const QavraError error = operation()) {
      return error;
    }
    kLog.info("[uplink_video_%s] done uplink=%p%s", event, uplink, field.c_str());
    return QAVRA_ERROR_OK;
  });
}

}  // namespace

QavraError qavra_media_uplink_video_create(QavraMediaUplinkVideo** out_uplink) {
  if (!out_uplink) return QAVRA_ERROR_INVALID_ARGUMENT;
  *out_uplink = SharedHandle::create<QavraMediaUplinkVideo>();
  if (*out_uplink) return QAVRA_ERROR_OK;
  kLog.error("[uplink_video_create] failed reason=allocation_failed");
  return QAVRA_ERROR_MEDIA_UPLINK_CREATE_FAILED;
}

void qavra_media_uplink_video_destroy(QavraMediaUplinkVideo* uplink) {
  if (!uplink) return kLog.warn("[uplink_video_destroy] skipped reason=uplink_null");
  kLog.info("[uplink_video_destroy] start uplink=%p", uplink);
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (!live) return kLog.warn("[uplink_video_destroy] skipped reason=uplink_destroyed uplink=%p", uplink);
  if (const auto owner = uplink->drop_reference()) exception_barrier([&] { uplink->stop(); });
  kLog.info("[uplink_video_destroy] done");
}

QavraError qavra_media_uplink_video_set_vin(QavraMediaUplinkVideo* uplink, QavraVideoVin* vin) {
  if (!is_null_or_live(vin)) return QAVRA_ERROR_ALREADY_DESTROYED;
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return logged("set_vin", uplink, {"vin", vin, vin != nullptr}, [&] { uplink->set_vin(vin); });
}

QavraError qavra_media_uplink_video_set_pts_source(QavraMediaUplinkVideo* uplink, QavraMediaPtsTimeline* pts_source) {
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!is_null_or_live(pts_source)) return QAVRA_ERROR_ALREADY_DESTROYED;
  return logged("set_pts_source", uplink, {"pts_source", pts_source}, [&] { uplink->set_pts_source(pts_source); });
}

QavraError qavra_media_uplink_video_set_options(QavraMediaUplinkVideo* uplink,
                                                const QavraMediaUplinkVideoOptions* options) {
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return logged("set_options", uplink, {"options", options, options != nullptr},
                [&] { uplink->set_options(*options); });
}

QavraError qavra_media_uplink_video_set_sink(QavraMediaUplinkVideo* uplink, const QavraMediaUplinkVideoSink* sink,
                                             void* user_data) {
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return logged("set_sink", uplink, {"sink", sink, sink && sink->on_encoded_frame},
                [&] { uplink->sink.set(sink, user_data); });
}

QavraError qavra_media_uplink_video_clear_sink(QavraMediaUplinkVideo* uplink) {
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return logged("clear_sink", uplink, {}, [&] { uplink->sink.clear(); });
}

QavraError qavra_media_uplink_video_set_observer(QavraMediaUplinkVideo* uplink,
                                                 const QavraMediaUplinkVideoObserver* observer, void* user_data) {
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return logged("set_observer", uplink, {"observer", observer, observer && observer->on_state_changed},
                [&] { uplink->observer.set(observer, user_data); });
}

QavraError qavra_media_uplink_video_clear_observer(QavraMediaUplinkVideo* uplink) {
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return logged("clear_observer", uplink, {}, [&] { uplink->observer.clear(); });
}

QavraError qavra_media_uplink_video_set_preview_vout(QavraMediaUplinkVideo* uplink, QavraVideoVout* vout) {
  if (!is_null_or_live(vout)) return QAVRA_ERROR_ALREADY_DESTROYED;
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return logged("set_preview_vout", uplink, {"vout", vout, vout != nullptr},
                [&] { return uplink->set_preview_vout(vout); });
}

QavraError qavra_media_uplink_video_clear_preview_vout(QavraMediaUplinkVideo* uplink) {
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return logged("clear_preview_vout", uplink, {}, [&] { return uplink->set_preview_vout(nullptr); });
}

QavraError qavra_media_uplink_video_get_output_size(QavraMediaUplinkVideo* uplink, uint32_t* out_width,
                                                    uint32_t* out_height) {
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return logged("get_output_size", uplink, {.valid = out_width && out_height},
                [&] { std::tie(*out_width, *out_height) = uplink->output_size(); });
}

QavraError qavra_media_uplink_video_start(QavraMediaUplinkVideo* uplink) {
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!uplink) return emit(QAVRA_ERROR_INVALID_ARGUMENT);
  return exception_barrier([&] { return uplink->start(); });
}

QavraError qavra_media_uplink_video_stop(QavraMediaUplinkVideo* uplink) {
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!uplink) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] {
    uplink->stop();
    return QAVRA_ERROR_OK;
  });
}

QavraError qavra_media_uplink_video_submit_encoded_frame(QavraMediaUplinkVideo* uplink,
                                                         const QavraVideoEncodedFrame* frame) {
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  if (!uplink || !frame) return emit(QAVRA_ERROR_INVALID_ARGUMENT);
  return emit(exception_barrier([&] { return uplink->submit_encoded_frame(*frame); }));
}

QavraError qavra_media_uplink_video_request_key_frame(QavraMediaUplinkVideo* uplink) {
  const std::shared_ptr<QavraMediaUplinkVideo> live = live_handle(uplink);
  if (uplink && !live) return QAVRA_ERROR_ALREADY_DESTROYED;
  return emit(uplink ? uplink->request_key_frame() : QAVRA_ERROR_INVALID_ARGUMENT);
}
