#include <qavra/video_io.h>

#include "foundation/environment.h"
#include "foundation/error.h"
#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"
#include "foundation/logger.h"
#include "video/device.h"
#include "video/frame_rules.h"

namespace qavra::video {
namespace {

constexpr Logger kLog{"video_io_api"};

/// The word for a device in log lines.
constexpr const char* kind_of(const QavraVideoVin*) { return "vin"; }
constexpr const char* kind_of(const QavraVideoVout*) { return "vout"; }

QavraError refuse(const char* event, const char* reason) {
  kLog.error("[%s] failed reason=%s", event, reason);
  return QAVRA_ERROR_INVALID_ARGUMENT;
}

/// For a handle that has been destroyed.
template <typename Device>
QavraError refuse_destroyed(const char* event, const Device* device) {
  kLog.error("[%s] failed reason=%s_destroyed %s=%p", event, kind_of(device), kind_of(device), device);
  return QAVRA_ERROR_ALREADY_DESTROYED;
}

bool check_config(const char* event, const QavraVideoIoConfig* config) {
  if (!config) {
    kLog.info("[%s] input config=null", event);
    return false;
  }
  kLog.info("[%s] input width=%u height=%u fps=%u pixel_format=%u", event, config->width, config->height, config->fps,
            config->pixel_format);
  return config->width != 0 && config->height != 0 && config->fps != 0 &&
         is_configurable_pixel_format(config->pixel_format);
}

template <typename Device, typename... Arguments>
QavraError open_device(const char* event, Device* handle, QavraVideoIoConfig config, Arguments... arguments) {
  const LiveCall live(handle);
  if (!live) return refuse_destroyed(event, handle);
  Device& device = *live;
  if (!device.ops || !device.ops->open) return refuse(event, "backend_missing");
  exception_barrier([&] { device.ended_leases.finish(); });
  {
    const std::lock_guard lock(device.mutex);
    device.requested = config;
  }
  config.pixel_format = or_i420(config.pixel_format);
  const QavraError result = exception_barrier([&] { return device.ops->open(&device, &config, arguments...); });
  kLog.info("[%s] done %s=%p result=%d", event, kind_of(&device), &device, result);
  return result;
}

template <typename Device>
QavraError get_actual_config(const char* event, Device* device, QavraVideoIoConfig* out_config) {
  const char* const kind = kind_of(device);
  kLog.info("[%s] start %s=%p out_config=%p", event, kind, device, out_config);
  if (!device || !out_config) return emit(refuse(event, "invalid_argument"));
  const LiveCall live(device);
  if (!live) return emit(refuse_destroyed(event, device));

  std::unique_lock lock(device->mutex);
  const bool open = device->open;
  if (open) *out_config = device->actual;
  lock.unlock();

  if (!open) {
    kLog.error("[%s] failed reason=not_open %s=%p", event, kind, device);
    return emit(QAVRA_ERROR_NOT_OPEN);
  }
  kLog.info("[%s] done %s=%p pixel_format=%u result=%d", event, kind, device, out_config->pixel_format, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

/// Calls a slot that takes only the device.
template <typename Device, typename Slot>
QavraError dispatch(const char* event, Device* device, Slot slot) {
  const char* const kind = kind_of(device);
  kLog.info("[%s] start %s=%p", event, kind, device);
  if (!device) {
    kLog.error("[%s] failed reason=%s_null", event, kind);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  const LiveCall live(device);
  if (!live) return refuse_destroyed(event, device);
  if (!device->ops || !(device->ops->*slot)) return refuse(event, "backend_missing");
  const QavraError result = exception_barrier([&] { return (device->ops->*slot)(device); });
  kLog.info("[%s] done %s=%p result=%d", event, kind, device, result);
  return result;
}

/// The backend's destroy, if it has not run yet; false if it has put it off.
template <typename Device>
bool end_backend(Device& device) {
  if (device.backend_state && device.ops && device.ops->destroy) {
    exception_barrier([&] { device.ops->destroy(&device); });
  }
  return !device.backend_state;
}

/// The backend's close, with which the destroy begins. A thread inside one of the device's callbacks is refused it,
/// and then the backend's destroy, in the backend's own words.
template <typename Device>
bool close_for_destroy(Device& device) {
  return !device.ops || !device.ops->close ||
         exception_barrier([&] { return device.ops->close(&device); }) != QAVRA_ERROR_IN_USE || end_backend(device);
}

/// False if the destroy has been put off.
template <typename Device>
bool destroy_device(const char* event, Device* device) {
  if (!device) {
    kLog.warn("[%s] skipped reason=%s_null", event, kind_of(device));
    return true;
  }
  kLog.info("[%s] start %s=%p", event, kind_of(device), device);
  if (const std::shared_ptr<Device> live = live_handle(device)) {
    exception_barrier([&] { live->ended_leases.finish(); });
  }
  switch (destroy_when_alone(device, close_for_destroy<Device>, end_backend<Device>)) {
    case DestroyOutcome::kDone:
      kLog.info("[%s] done", event);  // The record goes with the last reference to it.
      return true;
    case DestroyOutcome::kDeferred: return false;
    case DestroyOutcome::kNotLive:
      kLog.warn("[%s] skipped reason=%s_destroyed %s=%p", event, kind_of(device), kind_of(device), device);
      return true;
  }
  return true;
}

}  // namespace
}  // namespace qavra::video

using namespace qavra;
using namespace qavra::video;

QavraError qavra_video_vin_open(QavraVideoVin* vin, const QavraVideoIoConfig* config,
                                QavraVideoVinFrameCallback callback, void* user_data) {
  kLog.info("[vin_open] start vin=%p callback=%p user_data=%p", vin, reinterpret_cast<void*>(callback), user_data);
  if (!check_config("vin_open", config) || !vin || !callback) return refuse("vin_open", "invalid_argument");
  return open_device("vin_open", vin, *config, callback, user_data);
}

QavraError qavra_video_vin_get_actual_config(QavraVideoVin* vin, QavraVideoIoConfig* out_config) {
  return get_actual_config("vin_get_actual_config", vin, out_config);
}

QavraError qavra_video_vin_start(QavraVideoVin* vin) {
  return dispatch("vin_start", vin, &QavraVideoVinBackendOps::start);
}

QavraError qavra_video_vin_stop(QavraVideoVin* vin) {
  return dispatch("vin_stop", vin, &QavraVideoVinBackendOps::stop);
}

QavraError qavra_video_vin_close(QavraVideoVin* vin) {
  return dispatch("vin_close", vin, &QavraVideoVinBackendOps::close);
}

void qavra_video_vin_destroy(QavraVideoVin* vin) { destroy_device("vin_destroy", vin); }

QavraError qavra_video_vout_open(QavraVideoVout* vout, const QavraVideoIoConfig* config) {
  kLog.info("[vout_open] start vout=%p", vout);
  if (!check_config("vout_open", config) || !vout) return refuse("vout_open", "invalid_argument");
  return open_device("vout_open", vout, *config);
}

QavraError qavra_video_vout_get_actual_config(QavraVideoVout* vout, QavraVideoIoConfig* out_config) {
  return get_actual_config("vout_get_actual_config", vout, out_config);
}

QavraError qavra_video_vout_render_frame(QavraVideoVout* vout, const QavraVideoPixelFrame* frame) {
  return exception_barrier([&] {
    const bool trace = media_trace_enabled();
    if (trace) kLog.debug("[vout_render_frame] start vout=%p frame=%p", vout, frame);
    if (!vout || !frame) return refuse("vout_render_frame", "invalid_argument");
    const LiveCall live(vout);
    if (!live) return refuse_destroyed("vout_render_frame", vout);
    if (!vout->ops || !vout->ops->render_frame) return refuse("vout_render_frame", "backend_missing");
    const QavraError result = vout->ops->render_frame(vout, frame);
    if (trace) kLog.debug("[vout_render_frame] done vout=%p result=%d", vout, result);
    return result;
  });
}

QavraError qavra_video_vout_flush(QavraVideoVout* vout) {
  return dispatch("vout_flush", vout, &QavraVideoVoutBackendOps::flush);
}

QavraError qavra_video_vout_close(QavraVideoVout* vout) {
  return dispatch("vout_close", vout, &QavraVideoVoutBackendOps::close);
}

void qavra_video_vout_destroy(QavraVideoVout* vout) {
  if (!destroy_device("vout_destroy", vout)) {
    kLog.error("[vout_destroy] rejected reason=backend_destroy_deferred vout=%p", vout);
  }
}
