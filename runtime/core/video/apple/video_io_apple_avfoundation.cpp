// The camera vin.
#include <qavra/video_apple.h>

#include <algorithm>
#include <thread>

#include "foundation/exception_barrier.h"
#include "foundation/logger.h"
#include "foundation/ownership.h"
#include "video/apple/camera_format.h"
#include "video/apple/capture_stats.h"
#include "video/device.h"

namespace qavra::video {
namespace {

constexpr Logger kLog{"video_apple_vin"};

/// Lock order: `control`, then the vin's mutex or g_active_camera_lock, never both of those.
struct AppleVinState {
  /// Held throughout open, start, stop and close, so also while they wait for the frame callback. Calls from inside the
  /// callback are therefore refused before they reach it.
  std::mutex control;
  std::unique_ptr<platform::Camera> camera;  // Guarded by `control`. Present while the vin is open.

  // Guarded by the vin's mutex.
  QavraVideoCameraFacing facing = QAVRA_VIDEO_CAMERA_FACING_FRONT;
  QavraVideoCameraFacing actual_facing = QAVRA_VIDEO_CAMERA_FACING_FRONT;
  QavraVideoIoConfig requested{};
  CaptureStats stats;
  std::thread::id callback_thread;  // No thread unless the frame callback is running.
};

// Only one camera of the process runs at a time.
constinit std::mutex g_active_camera_lock;
const QavraVideoVin* g_active_camera_vin = nullptr;  // Guarded by that.

bool claim_active_camera(const QavraVideoVin* vin) {
  const std::lock_guard lock(g_active_camera_lock);
  if (!g_active_camera_vin) g_active_camera_vin = vin;
  return g_active_camera_vin == vin;
}

void release_active_camera(const QavraVideoVin* vin) {
  const std::lock_guard lock(g_active_camera_lock);
  if (g_active_camera_vin == vin) g_active_camera_vin = nullptr;
}

AppleVinState& state_of(QavraVideoVin* vin) { return *static_cast<AppleVinState*>(vin->backend_state); }

bool is_inside_callback(QavraVideoVin* vin) {
  const std::lock_guard lock(vin->mutex);
  return state_of(vin).callback_thread == std::this_thread::get_id();
}

QavraVideoPixelFrame nv12_frame(const platform::Picture& picture, std::int64_t pts_us) {
  const auto height = static_cast<std::uint32_t>(picture.shape.height);
  const auto luma_stride = static_cast<std::uint32_t>(picture.strides[0]);
  const auto chroma_stride = static_cast<std::uint32_t>(picture.strides[1]);
  return {.width = static_cast<std::uint32_t>(picture.shape.width),
          .height = height,
          .pixel_format = QAVRA_VIDEO_PIXEL_FORMAT_NV12,
          .pts_us = std::max<std::int64_t>(pts_us, 0),
          .plane_count = 2,
          .planes = {picture.planes[0], picture.planes[1]},
          .strides = {luma_stride, chroma_stride},
          .plane_bytes = {std::uint64_t{luma_stride} * height, std::uint64_t{chroma_stride} * ((height + 1) / 2)}};
}

void log_capture_stats(QavraVideoVin* vin, const QavraVideoPixelFrame& frame, const CaptureWindow& window) {
  const QavraVideoIoConfig& requested = state_of(vin).requested;
  kLog.info(
      "[apple_vin_capture_stats] vin=%p requested=%ux%u@%u configured=%ux%u@%u measured=%ux%u@%.2f window_frames=%llu "
      "elapsed_us=%llu pts_delta_us_min=%llu pts_delta_us_max=%llu total_frames=%llu last_pts_us=%llu",
      vin, requested.width, requested.height, requested.fps, vin->actual.width, vin->actual.height, vin->actual.fps,
      frame.width, frame.height, window.measured_fps(), ull{window.frames}, ull{window.elapsed_us},
      ull{window.smallest_step_us}, ull{window.largest_step_us}, ull{window.total_frames},
      static_cast<ull>(frame.pts_us));
}

/// Runs on the camera's thread. What open has set does not change while that thread lives, so it needs no lock here.
void deliver_frame(QavraVideoVin* vin, const QavraVideoPixelFrame& frame) {
  AppleVinState& state = state_of(vin);
  std::unique_lock lock(vin->mutex);
  if (!vin->started) return;
  state.callback_thread = std::this_thread::get_id();
  const std::optional<CaptureWindow> window = state.stats.update_capture_stats_locked(frame.pts_us);
  lock.unlock();

  const ScopeExit callback_scope([&] {
    lock.lock();
    state.callback_thread = {};
  });
  if (window) log_capture_stats(vin, frame, *window);
  vin->callback(vin, &frame, vin->user_data);
}

/// Sets the camera to the format closest to the request, and gives what it will deliver.
std::optional<QavraVideoIoConfig> configure_camera(QavraVideoVin* vin, platform::Camera& camera,
                                                   const QavraVideoIoConfig& request) {
  std::optional<FormatChoice> choice = select_format(camera.formats(), request);
  if (!choice) {
    const std::optional<platform::CameraFormat> active = camera.active_format();
    if (!active) return std::nullopt;
    choice = format_distance(*active, request);
  }
  const platform::CameraFormat& format = choice->format;
  kLog.info(
      "[apple_vin_open] step=format_selected vin=%p requested=%ux%u@%u configured=%dx%d@%d frame_duration_us=%lld", vin,
      request.width, request.height, request.fps, format.width, format.height, choice->fps(),
      choice->frame_duration_s ? static_cast<ll>(*choice->frame_duration_s * 1e6) : -1);
  camera.configure(format, choice->frame_duration_s.value_or(1.0 / choice->fps()));
  return QavraVideoIoConfig{std::max(format.width, 1u), std::max(format.height, 1u), choice->fps(),
                            QAVRA_VIDEO_PIXEL_FORMAT_NV12};
}

/// There is nobody to ask: the process may open a camera or it may not.
QavraError ensure_camera_permission(const platform::CameraDiscovery& discovery) {
  return discovery.cameras.empty() && discovery.access_denied ? QAVRA_ERROR_PERMISSION_DENIED : QAVRA_ERROR_OK;
}

QavraError apple_vin_open(QavraVideoVin* vin, const QavraVideoIoConfig* config, QavraVideoVinFrameCallback callback,
                          void* user_data) {
  AppleVinState& state = state_of(vin);
  if (is_inside_callback(vin)) return QAVRA_ERROR_INVALID_ARGUMENT;
  const std::lock_guard control(state.control);
  if (state.camera) return QAVRA_ERROR_INVALID_ARGUMENT;

  const platform::CameraDiscovery discovery = platform::discover_cameras();
  if (const QavraError error = ensure_camera_permission(discovery)) return error;
  std::unique_lock lock(vin->mutex);
  const platform::CameraInfo* const info = select_camera(discovery.cameras, state.facing);
  lock.unlock();
  std::unique_ptr<platform::Camera> camera = info ? platform::Camera::open(*info) : nullptr;
  const std::optional<QavraVideoIoConfig> actual = camera ? configure_camera(vin, *camera, *config) : std::nullopt;
  if (!actual) return QAVRA_ERROR_VIDEO_INPUT_OPEN_FAILED;

  const bool faces_back = info->position == platform::CameraPosition::kBack;
  state.camera = std::move(camera);
  lock.lock();
  state.requested = *config;
  state.actual_facing = faces_back ? QAVRA_VIDEO_CAMERA_FACING_BACK : QAVRA_VIDEO_CAMERA_FACING_FRONT;
  vin->actual = *actual;
  vin->callback = callback;
  vin->user_data = user_data;
  vin->open = true;
  lock.unlock();
  kLog.info("[apple_vin_open] done vin=%p requested=%ux%u@%u configured=%ux%u@%u facing=%d", vin, config->width,
            config->height, config->fps, actual->width, actual->height, actual->fps, faces_back);
  return QAVRA_ERROR_OK;
}

QavraError apple_vin_start(QavraVideoVin* vin) {
  AppleVinState& state = state_of(vin);
  if (is_inside_callback(vin)) return QAVRA_ERROR_IN_USE;
  const std::lock_guard control(state.control);
  {
    const std::lock_guard lock(vin->mutex);
    if (!vin->open) return QAVRA_ERROR_NOT_OPEN;
    if (vin->started) return QAVRA_ERROR_IN_USE;
    state.stats = {};
  }
  if (!claim_active_camera(vin)) return QAVRA_ERROR_IN_USE;
  ScopeExit release([vin] { release_active_camera(vin); });
  const auto on_frame = [vin](const platform::Picture& picture, std::int64_t pts_us) {
    deliver_frame(vin, nv12_frame(picture, pts_us));
  };
  if (!state.camera->start(on_frame)) return QAVRA_ERROR_VIDEO_INPUT_OPEN_FAILED;
  release.dismiss();

  const std::lock_guard lock(vin->mutex);
  vin->started = true;
  return QAVRA_ERROR_OK;
}

/// The caller holds `control`.
void stop_camera(QavraVideoVin* vin) {
  AppleVinState& state = state_of(vin);
  std::unique_lock lock(vin->mutex);
  if (!std::exchange(vin->started, false)) return;
  const bool callback_running = state.callback_thread != std::thread::id();
  lock.unlock();

  if (callback_running) kLog.info("[apple_vin_stop] step=wait_callback vin=%p", vin);
  state.camera->stop();
  release_active_camera(vin);
}

QavraError apple_vin_stop(QavraVideoVin* vin) {
  AppleVinState& state = state_of(vin);
  if (is_inside_callback(vin)) return QAVRA_ERROR_IN_USE;
  const std::lock_guard control(state.control);
  if (!state.camera) return QAVRA_ERROR_NOT_OPEN;
  stop_camera(vin);
  return QAVRA_ERROR_OK;
}

QavraError apple_vin_close(QavraVideoVin* vin) {
  AppleVinState& state = state_of(vin);
  if (is_inside_callback(vin)) return QAVRA_ERROR_IN_USE;
  const std::lock_guard control(state.control);
  stop_camera(vin);
  state.camera.reset();

  const std::lock_guard lock(vin->mutex);
  vin->open = false;
  vin->callback = nullptr;
  vin->user_data = nullptr;
  return QAVRA_ERROR_OK;
}

void apple_vin_destroy(QavraVideoVin* vin) {
  if (apple_vin_close(vin) == QAVRA_ERROR_IN_USE) {
    return kLog.error("[apple_vin_destroy] rejected reason=in_callback vin=%p", vin);
  }
  free_backend_state<AppleVinState>(*vin);
}

constexpr QavraVideoVinBackendOps kAppleVinBackendOps = {apple_vin_open, apple_vin_start, apple_vin_stop,
                                                         apple_vin_close, apple_vin_destroy};

bool is_camera(const QavraVideoVin* vin) { return vin && vin->ops == &kAppleVinBackendOps; }

QavraError qavra_video_platform_create_apple_avfoundation_vin(QavraVideoVin** out_vin) {
  if (!out_vin) return QAVRA_ERROR_INVALID_ARGUMENT;
  *out_vin = new_device<QavraVideoVin>(kAppleVinBackendOps, std::make_unique<AppleVinState>());
  return QAVRA_ERROR_OK;
}

}  // namespace
}  // namespace qavra::video

using namespace qavra;
using namespace qavra::video;

QavraError qavra_video_apple_create_avfoundation_vin(QavraVideoVin** out_vin) {
  return exception_barrier([&] { return qavra_video_platform_create_apple_avfoundation_vin(out_vin); });
}

QavraError qavra_video_apple_avfoundation_vin_set_options(QavraVideoVin* vin,
                                                          const QavraVideoAppleAvfoundationVinOptions* options) {
  const LiveCall live(vin);
  if (!live) return stale_handle(vin);
  if (!is_camera(vin) || !options || options->facing > QAVRA_VIDEO_CAMERA_FACING_BACK) {
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  const std::lock_guard lock(vin->mutex);
  if (vin->open) return QAVRA_ERROR_IN_USE;
  state_of(vin).facing = options->facing;
  return QAVRA_ERROR_OK;
}

QavraError qavra_video_apple_avfoundation_vin_get_actual_facing(QavraVideoVin* vin, int32_t* out_facing) {
  const LiveCall live(vin);
  if (!live) return stale_handle(vin);
  if (!is_camera(vin) || !out_facing) return QAVRA_ERROR_INVALID_ARGUMENT;
  const std::lock_guard lock(vin->mutex);
  if (!vin->open) return QAVRA_ERROR_NOT_OPEN;
  *out_facing = static_cast<int32_t>(state_of(vin).actual_facing);
  return QAVRA_ERROR_OK;
}
