// The life cycle of the vout that shows pictures in a window, or hands them over as pixel buffers.
#include "video/apple/core_video_vout.h"

#include "foundation/exception_barrier.h"
#include "foundation/text.h"
#include "video/apple/core_video_state.h"

namespace qavra::video {
namespace {

constexpr const Logger& kLog = kAppleVoutLog;
constexpr const char* kPlatform = "macos";

bool allocate_rgba(std::vector<std::uint8_t>& rgba, const QavraVideoIoConfig& config) {
  // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the check below.
  const std::uint64_t pixels = std::uint64_t{config.width} * config.height;
  if (pixels > INT32_MAX / platform::kBytesPerPixel) return false;  // More than the processor could fill.
  // The barrier turns an exception from resize into an error code, and QAVRA_ERROR_OK is 0, so the
  // negation gives true on success.
  return !exception_barrier([&] {
    rgba.resize(pixels * platform::kBytesPerPixel);
    return QAVRA_ERROR_OK;
  });
}

/// Changes the state only if all of it succeeds.
QavraError acquire_resources(AppleVoutState& state, const QavraVideoIoConfig& config) {
  constexpr const char* kEvent = "apple_vout_open";
  const QavraVideoProcessorConfig conversion = {config.width, config.height, QAVRA_VIDEO_PIXEL_FORMAT_RGBA8888};
  QavraVideoProcessor* created = nullptr;
  if (qavra_video_processor_create(&conversion, &created)) {
    return apple_vout_failure(kEvent, "processor_create", QAVRA_ERROR_VIDEO_OUTPUT_OPEN_FAILED);
  }
  // Owned from here on, so that each early return below frees it.
  Processor processor(created);
  std::vector<std::uint8_t> rgba;
  if (!allocate_rgba(rgba, config))
    return apple_vout_failure(kEvent, "rgba_buffer_alloc", QAVRA_ERROR_RESOURCE_EXHAUSTED);
  // The last step that can fail, since it works on the state's presentation directly and not on a
  // local. No later failure can then leave a window behind. A callback target gets no window.
  if (state.targets_window() && !qavra_apple_core_video_ensure_window(state.presentation, state.options, state.title,
                                                                      config.width, config.height)) {
    return apple_vout_failure(kEvent, "window_create", QAVRA_ERROR_VIDEO_OUTPUT_OPEN_FAILED);
  }
  state.processor = std::move(processor);
  state.rgba = std::move(rgba);
  state.width = config.width;
  state.height = config.height;
  return QAVRA_ERROR_OK;
}

// Options and title stay, so the vout can be opened again without setting them anew. The target
// must still be the one it was opened with, or the window would be missed; set_options ensures
// that by refusing an open vout.
void release_resources(AppleVoutState& state) {
  if (state.targets_window()) qavra_apple_core_video_destroy_window(state.presentation);
  state.processor.reset();
  // Assigning a fresh vector gives the memory back, whereas clear() would keep the capacity.
  state.rgba = std::vector<std::uint8_t>();
  state.decoded_rgba = std::vector<std::uint8_t>();
  state.width = state.height = 0;
  // Starting again from 0 makes the first three presentations after the next open log their
  // timing.
  state.render_count = 0;
}

QavraError apple_vout_open(QavraVideoVout* vout, const QavraVideoIoConfig* config) {
  kLog.info("[apple_vout_open] start vout=%p", vout);
  {
    // Held from the check until open is set, so that two threads cannot both find the vout closed
    // and acquire resources twice.
    const std::lock_guard lock(vout->mutex);
    if (vout->open) {
      kLog.warn("[apple_vout_open] rejected reason=already_open vout=%p", vout);
      return QAVRA_ERROR_INVALID_ARGUMENT;
    }
    // A failure leaves the vout closed with its former state, and opening may be tried again.
    if (const QavraError error = acquire_resources(*apple_vout_state(vout), *config)) return error;
    vout->actual = *config;
    vout->open = true;
  }
  kLog.info(
      "[apple_vout_open] event=video_vout_target_attach output_id=%p stream_id=unknown preference=unknown "
      "route=unknown codec=unknown bitstream=unknown backend=none stage=target_attach error=OK cause=vout_open "
      "target_kind=apple_corevideo platform=%s texture_id=none surface_attached=unknown",
      vout, kPlatform);
  kLog.info("[apple_vout_open] done vout=%p result=%d", vout, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

QavraError apple_vout_flush(QavraVideoVout* vout) {
  kLog.info("[apple_vout_flush] start vout=%p", vout);
  {
    const std::lock_guard lock(vout->mutex);
    if (!vout->open) return apple_vout_not_open("apple_vout_flush", vout);
    // A vout with a callback has no window whose events could wait.
    if (!apple_vout_state(vout)->targets_callback()) qavra_apple_core_video_flush_window_events();
  }
  kLog.info("[apple_vout_flush] done vout=%p result=%d", vout, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

QavraError apple_vout_close(QavraVideoVout* vout) {
  kLog.info("[apple_vout_close] start vout=%p", vout);
  AppleVoutState& state = *apple_vout_state(vout);
  {
    std::unique_lock lock(vout->mutex);
    // Comes before the drain: a close from within the pixel buffer callback would otherwise wait
    // for the render that it is itself part of, and never return.
    if (state.guard.is_held_by_this_thread()) {
      kLog.error("[apple_vout_close] rejected reason=in_render vout=%p", vout);
      return QAVRA_ERROR_IN_USE;
    }
    if (state.guard.is_held()) kLog.info("[apple_vout_close] step=wait_render vout=%p", vout);
    // From here until the mutex is released, no render is using the buffers, the processor or the
    // window.
    state.guard.drain(lock);
    // Read after the drain, so that if another thread closes the vout during the wait, this call
    // skips and does not release twice. Closing a closed vout is a success, which
    // apple_vout_destroy relies on.
    if (!vout->open) {
      kLog.info("[apple_vout_close] skipped reason=not_open vout=%p", vout);
      return QAVRA_ERROR_OK;
    }
    vout->open = false;
    release_resources(state);  // Still under the mutex, or this could release what the next open has made.
  }
  kLog.info(
      "[apple_vout_close] event=video_vout_target_detach output_id=%p stream_id=unknown preference=unknown "
      "route=unknown codec=unknown bitstream=unknown backend=none stage=target_detach error=OK cause=vout_close "
      "target_kind=apple_corevideo platform=%s texture_id=none phase=close discarded_units=0 released_targets=1",
      vout, kPlatform);
  kLog.info("[apple_vout_close] done vout=%p result=%d", vout, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

void apple_vout_destroy(QavraVideoVout* vout) {
  kLog.info("[apple_vout_destroy] start vout=%p", vout);
  // Refused inside a render, since the state would be freed under the code still using it. The
  // vout then remains allocated and open, and it takes a later destroy to free it.
  if (apple_vout_close(vout) == QAVRA_ERROR_IN_USE) {
    return kLog.error("[apple_vout_destroy] rejected reason=in_render vout=%p", vout);
  }
  free_backend_state<AppleVoutState>(*vout);
  kLog.info("[apple_vout_destroy] done vout=%p", vout);
}

// The address of this table also identifies the backend: apple_vout_state compares it before
// casting the state.
constexpr QavraVideoVoutBackendOps kAppleVoutBackendOps = {apple_vout_open, apple_vout_render_frame, apple_vout_flush,
                                                           apple_vout_close, apple_vout_destroy};

QavraError qavra_video_platform_create_apple_core_video_vout(QavraVideoVout** out_vout) {
  constexpr const char* kEvent = "apple_vout_factory_create";
  kLog.info("[apple_vout_factory_create] start out_vout=%p", out_vout);
  if (!out_vout) return apple_vout_failure(kEvent, "out_vout_null", QAVRA_ERROR_INVALID_ARGUMENT);
  *out_vout = nullptr;
  // The barrier's result is not needed: if anything throws, *out_vout is still null, and the next
  // check reports that.
  exception_barrier(
      [&] { *out_vout = new_device<QavraVideoVout>(kAppleVoutBackendOps, std::make_unique<AppleVoutState>()); });
  if (!*out_vout) return apple_vout_failure(kEvent, "allocation_failed", QAVRA_ERROR_RESOURCE_EXHAUSTED);
  kLog.info("[apple_vout_factory_create] done vout=%p result=%d", *out_vout, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

QavraError set_options(QavraVideoVout* vout, const QavraVideoAppleCoreVideoVoutOptions* options) {
  constexpr const char* kEvent = "apple_vout_set_options";
  kLog.info("[apple_vout_set_options] start vout=%p options=%p", vout, options);
  AppleVoutState* const state = apple_vout_state(vout);
  if (!state || !options) return apple_vout_failure(kEvent, "invalid_argument", QAVRA_ERROR_INVALID_ARGUMENT);

  const std::lock_guard lock(vout->mutex);
  // Rendering and release read the options without the mutex or rely on the target, so they stay
  // fixed while the vout is open.
  if (vout->open) {
    kLog.error("[apple_vout_set_options] failed reason=already_open vout=%p", vout);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  // Checked here because hand_to_callback calls the pointer without testing it.
  if (options->target == QAVRA_VIDEO_APPLE_VOUT_TARGET_PIXEL_BUFFER && !options->callback) {
    return apple_vout_failure(kEvent, "callback_missing", QAVRA_ERROR_INVALID_ARGUMENT);
  }
  state->title = or_empty(options->window_title);
  state->options = *options;
  // Must follow the assignment above, which copies the caller's pointer. Pointing at the state's
  // own title lets the caller free its string after this call.
  state->options.window_title = state->title.c_str();
  kLog.info("[apple_vout_set_options] done vout=%p target=%u result=%d", vout, options->target, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

}  // namespace

bool qavra_video_apple_core_video_vout_supports_native_decoder(const QavraVideoVout* vout) {
  return vout && vout->ops == &kAppleVoutBackendOps;
}

AppleVoutState* apple_vout_state(QavraVideoVout* vout) {
  if (!qavra_video_apple_core_video_vout_supports_native_decoder(vout)) return nullptr;
  // The cast is valid because the check above has matched the ops table, which the factory pairs
  // with an AppleVoutState.
  return static_cast<AppleVoutState*>(vout->backend_state);
}

}  // namespace qavra::video

using namespace qavra;
using namespace qavra::video;

QavraError qavra_video_apple_create_core_video_vout(QavraVideoVout** out_vout) {
  return qavra_video_platform_create_apple_core_video_vout(out_vout);
}

QavraError qavra_video_apple_core_video_vout_set_options(QavraVideoVout* vout,
                                                         const QavraVideoAppleCoreVideoVoutOptions* options) {
  const LiveCall live(vout);
  if (!live) return stale_handle(vout);
  // Copying the title can allocate, and an exception must not leave through this public function.
  return exception_barrier([&] { return set_options(vout, options); });
}
