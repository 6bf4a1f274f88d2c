/// The device records and the operation tables through which the exported functions reach a backend.
///
/// A backend's open stores the configuration and the callback and sets `open`, and its close clears `open` and the
/// callback. Its destroy frees `backend_state` and sets it to NULL, or leaves it set to put the destroy off.
///
/// Every exported call into a device is counted in its `in_flight`, and the destroy runs the backend's only once the
/// calls of other threads have left: first the backend's close, which refuses (IN_USE) on a thread inside one of the
/// device's callbacks, as such a thread cannot wait; then the wait; then the backend's destroy.
#pragma once

#include <qavra/audio_device.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>

#include "foundation/in_flight.h"
#include "foundation/live_handles.h"

struct QavraAudioAinBackendOps {
  QavraError (*open)(QavraAudioAin*, const QavraAudioIoConfig*, QavraAudioAinFrameCallback, void* user_data);
  QavraError (*close)(QavraAudioAin*);
  void (*destroy)(QavraAudioAin*);
};

struct QavraAudioAoutBackendOps {
  QavraError (*open)(QavraAudioAout*, const QavraAudioIoConfig*, QavraAudioAoutRenderCallback, void* user_data);
  QavraError (*set_volume)(QavraAudioAout*, uint32_t percent);
  QavraError (*pause)(QavraAudioAout*, int pause_on);
  QavraError (*flush)(QavraAudioAout*);
  QavraError (*close)(QavraAudioAout*);
  void (*destroy)(QavraAudioAout*);
};

struct QavraAudioAin {
  QavraAudioIoConfig config{};
  QavraAudioAinFrameCallback callback = nullptr;
  void* user_data = nullptr;
  std::shared_future<void> deferred_close;
  std::mutex mutex;  // The device mutex: guards the fields above and `open`. Never held during a callback.
  bool open = false;
  const QavraAudioAinBackendOps* ops = nullptr;
  void* backend_state = nullptr;
  qavra::InFlight in_flight;  // The exported calls inside the device.

  void set_client(QavraAudioAinFrameCallback new_callback, void* new_user_data) {
    callback = new_callback;
    user_data = new_user_data;
  }
};

struct QavraAudioAout {
  QavraAudioIoConfig config{};
  QavraAudioAoutRenderCallback render = nullptr;
  void* user_data = nullptr;
  std::shared_future<void> deferred_close;
  std::mutex mutex;  // The device mutex: guards the fields above and `open`. Never held during a callback.
  bool open = false;
  const QavraAudioAoutBackendOps* ops = nullptr;
  void* backend_state = nullptr;
  qavra::InFlight in_flight;  // The exported calls inside the device.

  void set_client(QavraAudioAoutRenderCallback new_render, void* new_user_data) {
    render = new_render;
    user_data = new_user_data;
  }
};

namespace qavra::audio {

inline constexpr uint32_t kFullVolume = 100;

/// Makes a closed device, a live handle, whose state is constructed from the device and `arguments`.
template <typename State, typename Device, typename Ops, typename... Arguments>
void create_device(Device** out, const Ops& ops, const Arguments&... arguments) {
  const auto device = make_handle<Device>();
  device->ops = &ops;
  device->backend_state = new State(*device, arguments...);
  add_live_handle(device.get(), device);
  *out = device.get();
}

template <typename State, typename Device>
State* state_of(Device* device) {
  return device ? static_cast<State*>(device->backend_state) : nullptr;
}

template <typename State, typename Device>
void free_state(Device& device) {
  delete state_of<State>(&device);
  device.backend_state = nullptr;
}

/// How many bytes of a buffer of `capacity` a render callback has filled, by its result.
inline size_t rendered_bytes(int result, size_t capacity) {
  return std::min(static_cast<size_t>(std::max(result, 0)), capacity);
}

}  // namespace qavra::audio
