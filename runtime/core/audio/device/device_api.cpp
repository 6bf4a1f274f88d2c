/*
 * Carries out the exported open, close, destroy and playout control calls: each logs, checks its
 * handle and forwards to the device's operation table. Calls other than the destroys hold a
 * `LiveCall` while they work on the device, so that a destroy on another thread waits for them. An
 * ain whose table lacks an open or a close falls back to bookkeeping in the record, while an aout
 * that lacks a slot is refused the call. The destroys share one template: it waits for a deferred
 * close, then has the backend closed, the other calls leave and the backend destroyed.
 */
#include "audio/device/deferred_close.h"
#include "audio/device/device.h"
#include "audio/format.h"
#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"
#include "foundation/logger.h"

using namespace qavra;

namespace {

constexpr Logger kLog{"audio_io_api"};

// Runs before the config has been checked, so it must cope with a null one, and it logs the values
// as given, valid or not.
void log_config(const char* event, const QavraAudioIoConfig* config) {
  if (!config) return kLog.info("[%s] input config=null", event);
  kLog.info("[%s] input sample_rate=%u channels=%u samples_per_buffer=%u", event, config->sample_rate_hz,
            config->channels, config->samples_per_buffer);
}

QavraError refuse(const char* event, const char* reason) {
  kLog.error("[%s] failed reason=%s", event, reason);
  return QAVRA_ERROR_INVALID_ARGUMENT;
}

QavraError refuse_without_backend(const char* event) { return refuse(event, "invalid_backend_or_handle"); }

/// For a handle that has been destroyed; `kind` is "ain" or "aout".
QavraError refuse_destroyed(const char* event, const char* kind, const void* handle) {
  kLog.error("[%s] failed reason=%s_destroyed %s=%p", event, kind, kind, handle);
  return QAVRA_ERROR_ALREADY_DESTROYED;
}

// `slot` is a pointer to a member of the table, so one template serves both kinds of device. The
// result is false for a null device, a record with no table and a table that leaves the slot null.
template <typename Device, typename Slot>
bool has(const Device* device, Slot slot) {
  return device && device->ops && device->ops->*slot;
}

// Calls the slot without a check, so `has` must have been true for the same device and slot. It
// also serves slots that return nothing, such as destroy.
template <typename Device, typename Slot, typename... Arguments>
auto dispatch(Device* device, Slot slot, Arguments... arguments) {
  return exception_barrier([&] { return (device->ops->*slot)(device, arguments...); });
}

QavraError open_without_backend(QavraAudioAin& ain, const QavraAudioIoConfig& config,
                                QavraAudioAinFrameCallback callback, void* user_data) {
  // One lock covers both the test and the setting of `open`, so of two threads that open at the
  // same time one succeeds and the other is refused.
  std::unique_lock lock(ain.mutex);
  if (ain.open) {
    lock.unlock();
    kLog.warn("[ain_open] rejected reason=already_open");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  ain.config = config;
  ain.set_client(callback, user_data);
  ain.open = true;
  lock.unlock();
  kLog.info("[ain_open] done ain=%p result=%d", &ain, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

// Closing a closed device succeeds too, as the same fields are just cleared again.
QavraError close_without_backend(QavraAudioAin& ain) {
  {
    const std::lock_guard lock(ain.mutex);
    ain.open = false;
    ain.set_client(nullptr, nullptr);
  }
  kLog.info("[ain_close] done ain=%p result=%d", &ain, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

using AinOps = QavraAudioAinBackendOps;
using AoutOps = QavraAudioAoutBackendOps;

/// The backend's destroy, if it has not run yet; false if it has put it off.
bool end_backend(QavraAudioAin& ain) {
  // A null `backend_state` means that nothing is left to destroy, so a second call does nothing. A
  // state that is still set afterwards counts as put off, also when the table has no destroy.
  if (ain.backend_state && has(&ain, &AinOps::destroy)) dispatch(&ain, &AinOps::destroy);
  return !ain.backend_state;
}

bool end_backend(QavraAudioAout& aout) {
  if (aout.backend_state && has(&aout, &AoutOps::destroy)) dispatch(&aout, &AoutOps::destroy);
  return !aout.backend_state;
}

/// The backend's close, with which the destroy begins. A thread inside one of the device's callbacks is refused it,
/// and then the backend's destroy, in the backend's own words.
bool close_for_destroy(QavraAudioAin& ain) {
  if (!has(&ain, &AinOps::close)) return close_without_backend(ain) == QAVRA_ERROR_OK;
  // Any result but IN_USE, even an error, lets the destroy go on. On IN_USE the backend's destroy
  // is called right here, and the answer is whether it gave up its state.
  return dispatch(&ain, &AinOps::close) != QAVRA_ERROR_IN_USE || end_backend(ain);
}

bool close_for_destroy(QavraAudioAout& aout) {
  // With the headless backend, a destroy from inside the render callback gets IN_USE from the
  // close; the backend's destroy then logs in_callback and keeps its state, so this returns false.
  return !has(&aout, &AoutOps::close) || dispatch(&aout, &AoutOps::close) != QAVRA_ERROR_IN_USE || end_backend(aout);
}

/// `kind` is "ain" or "aout".
template <typename Device>
void destroy_device(const char* event, const char* kind, Device* handle) {
  if (const auto device = live_handle(handle)) audio::await_deferred_close(*device);
  // The lambdas wrap overloaded functions, because a bare overload set cannot be deduced as a
  // template argument.
  const auto begin = [](Device& device) { return close_for_destroy(device); };
  const auto end = [](Device& device) { return end_backend(device); };
  switch (destroy_when_alone(handle, begin, end)) {
    case DestroyOutcome::kDone: return kLog.info("[%s] done", event);  // The record goes with the last reference to it.
    case DestroyOutcome::kDeferred:
      return kLog.error("[%s] rejected reason=backend_destroy_deferred %s=%p", event, kind, handle);
    case DestroyOutcome::kNotLive:
      return kLog.warn("[%s] skipped reason=%s_destroyed %s=%p", event, kind, kind, handle);
  }
}

}  // namespace

QavraError qavra_audio_ain_open(QavraAudioAin* handle, const QavraAudioIoConfig* config,
                                QavraAudioAinFrameCallback callback, void* user_data) {
  kLog.info("[ain_open] start ain=%p callback=%p user_data=%p", handle, reinterpret_cast<void*>(callback), user_data);
  log_config("ain_open", config);
  if (!handle) return refuse("ain_open", "ain_null");
  // Counts this call in the device until the function returns, so the backend cannot be destroyed
  // while its open is running.
  const LiveCall ain(handle);
  if (!ain) return refuse_destroyed("ain_open", "ain", handle);
  if (!qavra_audio_is_valid_io_config(config) || !callback) return refuse("ain_open", "invalid_config_or_callback");
  // Without this wait the open could meet a device that is still closing and be refused as already
  // open.
  audio::await_deferred_close(*ain);
  if (!has(handle, &AinOps::open)) return open_without_backend(*ain, *config, callback, user_data);

  const QavraError result = dispatch(handle, &AinOps::open, config, callback, user_data);
  kLog.info("[ain_open] done via=backend ain=%p result=%d", handle, result);
  return result;
}

QavraError qavra_audio_ain_close(QavraAudioAin* handle) {
  kLog.info("[ain_close] start ain=%p", handle);
  if (!handle) return refuse("ain_close", "ain_null");
  const LiveCall ain(handle);
  if (!ain) return refuse_destroyed("ain_close", "ain", handle);
  if (!has(handle, &AinOps::close)) return close_without_backend(*ain);

  const QavraError result = dispatch(handle, &AinOps::close);
  kLog.info("[ain_close] done via=backend ain=%p result=%d", handle, result);
  return result;
}

void qavra_audio_ain_destroy(QavraAudioAin* handle) {
  if (!handle) return kLog.warn("[ain_destroy] skipped reason=ain_null");
  kLog.info("[ain_destroy] start ain=%p", handle);
  destroy_device("ain_destroy", "ain", handle);
}

QavraError qavra_audio_aout_open(QavraAudioAout* handle, const QavraAudioIoConfig* config,
                                 QavraAudioAoutRenderCallback render, void* user_data) {
  kLog.info("[aout_open] start aout=%p render=%p user_data=%p", handle, reinterpret_cast<void*>(render), user_data);
  log_config("aout_open", config);
  if (!handle) return refuse("aout_open", "aout_null");
  const LiveCall aout(handle);
  if (!aout) return refuse_destroyed("aout_open", "aout", handle);
  if (!qavra_audio_is_valid_aout_config(config) || !render) return refuse("aout_open", "invalid_config_or_render");
  if (!has(handle, &AoutOps::open)) return refuse_without_backend("aout_open");
  audio::await_deferred_close(*aout);

  const QavraError result = dispatch(handle, &AoutOps::open, config, render, user_data);
  kLog.info("[aout_open] done aout=%p result=%d", handle, result);
  return result;
}

namespace {

/// Runs one of the aout's slots, for a live handle whose backend has it.
template <typename Slot, typename... Arguments>
QavraError dispatch_aout(const char* event, QavraAudioAout* handle, Slot slot, Arguments... arguments) {
  const LiveCall aout(handle);
  // A null handle passes this test and is refused by the next one as an invalid argument; only a
  // non-null handle that is not live is reported as destroyed.
  if (handle && !aout) return refuse_destroyed(event, "aout", handle);
  if (!has(handle, slot)) return refuse_without_backend(event);
  return dispatch(handle, slot, arguments...);
}

}  // namespace

QavraError qavra_audio_aout_set_volume(QavraAudioAout* aout, uint32_t volume_percent) {
  kLog.info("[aout_set_volume] start aout=%p volume_percent=%u", aout, volume_percent);
  // The percentage goes on unchecked; `PacedAout::set_volume` caps it at 100.
  const QavraError result = dispatch_aout("aout_set_volume", aout, &AoutOps::set_volume, volume_percent);
  kLog.info("[aout_set_volume] done aout=%p volume_percent=%u result=%d", aout, volume_percent, result);
  return result;
}

QavraError qavra_audio_aout_pause(QavraAudioAout* aout, int pause_on) {
  kLog.info("[aout_pause] start aout=%p pause_on=%d", aout, pause_on);
  const QavraError result = dispatch_aout("aout_pause", aout, &AoutOps::pause, pause_on);
  kLog.info("[aout_pause] done aout=%p pause_on=%d result=%d", aout, pause_on, result);
  return result;
}

QavraError qavra_audio_aout_flush(QavraAudioAout* aout) {
  kLog.info("[aout_flush] start aout=%p", aout);
  const QavraError result = dispatch_aout("aout_flush", aout, &AoutOps::flush);
  kLog.info("[aout_flush] done aout=%p result=%d", aout, result);
  return result;
}

QavraError qavra_audio_aout_close(QavraAudioAout* aout) {
  kLog.info("[aout_close] start aout=%p", aout);
  // With a paced backend this returns once the worker has ended, or at once with IN_USE inside the
  // render callback.
  const QavraError result = dispatch_aout("aout_close", aout, &AoutOps::close);
  kLog.info("[aout_close] done aout=%p result=%d", aout, result);
  return result;
}

void qavra_audio_aout_destroy(QavraAudioAout* handle) {
  if (!handle) return kLog.warn("[aout_destroy] skipped reason=aout_null");
  kLog.info("[aout_destroy] start aout=%p", handle);
  destroy_device("aout_destroy", "aout", handle);
}
