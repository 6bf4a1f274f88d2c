/*
 * An audio output that plays into the application's callbacks. PacedAout hands each block to
 * deliver, which passes it on to on_frame, and a failed start goes to on_error. Creation checks
 * the callbacks and builds the state; destroy frees it only after it has been closed.
 */
#include "audio/device/paced_aout.h"
#include "foundation/exception_barrier.h"
#include "foundation/logger.h"

using namespace qavra;
using namespace qavra::audio;

namespace {

constexpr Logger kLog{"audio_callback_aout"};

/// Plays into the application's `on_frame`.
class CallbackAoutState final : public PacedAout {
 public:
  CallbackAoutState(QavraAudioAout& aout, const QavraAudioAoutCallbacks& client) : PacedAout(aout), client_(client) {}

  QavraError pause(int pause_on) { return is_open() ? PacedAout::pause(pause_on) : QAVRA_ERROR_NOT_OPEN; }
  // This class queues no blocks of its own, so there is only the open state to check.
  QavraError flush() { return is_open() ? QAVRA_ERROR_OK : QAVRA_ERROR_NOT_OPEN; }

 private:
  void report_start_failure(QavraError error) override {
    // on_error is optional, while on_frame is required at creation and so is called untested in
    // deliver.
    if (client_.on_error) client_.on_error(&aout_, error, client_.user_data);
  }

  bool deliver(const QavraAudioPcmFrame& block) override {
    client_.on_frame(&aout_, &block, client_.user_data);
    return true;
  }

  // A copy, so the struct given at creation need not outlive that call. What user_data points to
  // must last as long as callbacks can come.
  const QavraAudioAoutCallbacks client_;
};

void destroy(QavraAudioAout* aout) {
  auto* const state = state_of<CallbackAoutState>(aout);
  if (!state) return;
  // A refused close leaves the device allocated, since freeing it would pull the state from under
  // the callback that is still running.
  if (!state->close_for_destroy())
    return kLog.error("[callback_aout_destroy] rejected reason=in_callback aout=%p", aout);
  free_state<CallbackAoutState>(*aout);
}

constexpr QavraAudioAoutBackendOps kCallbackAoutBackendOps = paced_aout_ops<CallbackAoutState>(destroy);

}  // namespace

QavraError qavra_audio_aout_create_callback(const QavraAudioAoutCallbacks* callbacks, QavraAudioAout** out_aout) {
  // Cleared before the checks, so a caller finds NULL after a rejected call.
  if (out_aout) *out_aout = nullptr;
  if (!out_aout || !callbacks || !callbacks->on_frame) {
    kLog.error("[callback_aout_create] failed reason=invalid_argument");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  return exception_barrier([&] {
    create_device<CallbackAoutState>(out_aout, kCallbackAoutBackendOps, *callbacks);
    kLog.info("[callback_aout_create] done aout=%p", *out_aout);
    return QAVRA_ERROR_OK;
  });
}
