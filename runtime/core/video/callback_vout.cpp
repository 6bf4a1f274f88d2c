// The vout that hands each frame to the application.
#include <qavra/video_io.h>

#include "foundation/error.h"
#include "foundation/exception_barrier.h"
#include "foundation/logger.h"
#include "video/device.h"
#include "video/frame_rules.h"
#include "video/render_guard.h"

namespace qavra::video {
namespace {

constexpr Logger kLog{"video_callback_vout"};

struct CallbackVoutState {
  QavraVideoVoutCallbacks callbacks{};
  RenderGuard guard;
};

CallbackVoutState& state_of(QavraVideoVout* vout) { return *static_cast<CallbackVoutState*>(vout->backend_state); }

QavraError callback_vout_open(QavraVideoVout* vout, const QavraVideoIoConfig* config) {
  const std::lock_guard lock(vout->mutex);
  if (vout->open) return QAVRA_ERROR_IN_USE;
  vout->actual = *config;
  vout->open = true;
  return QAVRA_ERROR_OK;
}

QavraError callback_vout_render_frame(QavraVideoVout* vout, const QavraVideoPixelFrame* frame) {
  if (!is_renderable_frame(frame)) return emit(QAVRA_ERROR_INVALID_ARGUMENT);
  CallbackVoutState& state = state_of(vout);
  if (!state.guard.begin(*vout)) return emit(QAVRA_ERROR_NOT_OPEN);
  const auto turn = state.guard.end_with_scope(*vout);
  state.callbacks.on_frame(vout, frame, state.callbacks.user_data);
  return QAVRA_ERROR_OK;
}

QavraError callback_vout_close(QavraVideoVout* vout) {
  RenderGuard& guard = state_of(vout).guard;
  std::unique_lock lock(vout->mutex);
  if (guard.is_held_by_this_thread()) return QAVRA_ERROR_IN_USE;
  guard.drain(lock);
  vout->open = false;
  return QAVRA_ERROR_OK;
}

void callback_vout_destroy(QavraVideoVout* vout) {
  if (callback_vout_close(vout) == QAVRA_ERROR_IN_USE) {
    return kLog.error("[callback_vout_destroy] rejected reason=in_callback vout=%p", vout);
  }
  free_backend_state<CallbackVoutState>(*vout);
}

constexpr QavraVideoVoutBackendOps kCallbackVoutBackendOps = {
    callback_vout_open, callback_vout_render_frame, flush_unbuffered_vout, callback_vout_close, callback_vout_destroy};

}  // namespace
}  // namespace qavra::video

using namespace qavra;
using namespace qavra::video;

QavraError qavra_video_vout_create_callback(const QavraVideoVoutCallbacks* callbacks, QavraVideoVout** out_vout) {
  if (out_vout) *out_vout = nullptr;
  if (!out_vout || !callbacks || !callbacks->on_frame) {
    kLog.error("[callback_vout_create] failed reason=invalid_argument");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  return exception_barrier([&] {
    auto state = std::make_unique<CallbackVoutState>();
    state->callbacks = *callbacks;
    *out_vout = new_device<QavraVideoVout>(kCallbackVoutBackendOps, std::move(state));
    kLog.info("[callback_vout_create] done vout=%p", *out_vout);
    return QAVRA_ERROR_OK;
  });
}
