/// The records behind the video device handles. The exported functions check their arguments and call the backend's
/// table; the backend keeps `actual` and the flags.
#pragma once

#include <qavra/video_io.h>

#include <memory>
#include <mutex>
#include <utility>

#include "foundation/error.h"
#include "foundation/in_flight.h"
#include "foundation/live_handles.h"
#include "video/device_lease.h"

/// In both tables `open` gets a valid configuration whose pixel format is not 0. `destroy` frees `backend_state` and
/// clears it, or leaves it set to keep the record alive for a later destroy.
///
/// Every exported call into a device is counted in its `in_flight`, and the destroy runs the backend's only once the
/// calls of other threads have left: first the backend's close, which refuses (IN_USE) on a thread inside one of the
/// device's callbacks, as such a thread cannot wait; then the wait; then the backend's destroy.
struct QavraVideoVinBackendOps {
  QavraError (*open)(QavraVideoVin*, const QavraVideoIoConfig*, QavraVideoVinFrameCallback, void* user_data);
  QavraError (*start)(QavraVideoVin*);
  QavraError (*stop)(QavraVideoVin*);
  QavraError (*close)(QavraVideoVin*);
  void (*destroy)(QavraVideoVin*);
};

struct QavraVideoVoutBackendOps {
  QavraError (*open)(QavraVideoVout*, const QavraVideoIoConfig*);
  QavraError (*render_frame)(QavraVideoVout*, const QavraVideoPixelFrame*);
  QavraError (*flush)(QavraVideoVout*);
  QavraError (*close)(QavraVideoVout*);
  void (*destroy)(QavraVideoVout*);
};

struct QavraVideoVin {
  QavraVideoIoConfig requested{};
  QavraVideoIoConfig actual{};
  QavraVideoVinFrameCallback callback = nullptr;
  void* user_data = nullptr;
  std::mutex mutex;  // Guards the fields above, and the two flags.
  bool open = false;
  bool started = false;
  const QavraVideoVinBackendOps* ops = nullptr;
  void* backend_state = nullptr;
  qavra::video::EndedLeases ended_leases;  // Finished by an open and by a destroy.
  qavra::InFlight in_flight;               // The exported calls inside the device.
};

struct QavraVideoVout {
  QavraVideoIoConfig requested{};
  QavraVideoIoConfig actual{};
  std::mutex mutex;  // Guards the fields above, and `open`.
  bool open = false;
  const QavraVideoVoutBackendOps* ops = nullptr;
  void* backend_state = nullptr;
  qavra::video::EndedLeases ended_leases;  // Finished by an open and by a destroy.
  qavra::InFlight in_flight;               // The exported calls inside the device.
};

namespace qavra::video {

/// Makes the record that a factory hands to the application, a live handle.
template <typename Device, typename Ops, typename State>
Device* new_device(const Ops& ops, std::unique_ptr<State> state) {
  const auto device = make_handle<Device>();
  device->ops = &ops;
  device->backend_state = state.release();
  add_live_handle(device.get(), device);
  return device.get();
}

template <typename Device>
bool is_open(Device& device) {
  const std::lock_guard lock(device.mutex);
  return device.open;
}

/// The flush of a backend that keeps nothing back.
inline QavraError flush_unbuffered_vout(QavraVideoVout* vout) {
  return is_open(*vout) ? QAVRA_ERROR_OK : emit(QAVRA_ERROR_NOT_OPEN);
}

template <typename State, typename Device>
void free_backend_state(Device& device) {
  delete static_cast<State*>(std::exchange(device.backend_state, nullptr));
}

}  // namespace qavra::video
