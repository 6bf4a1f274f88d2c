/// The records behind the video device handles. The exported functions check their arguments and call the backend's
/// table; the backend keeps `actual` and the flags.
#pragma once

#include <qavra/video_io.h>

#include <memory>
#include <mutex>
#include <utility>

#include "foundation/error.h"
#include "foundation/live_handles.h"
#include "video/device_lease.h"

/// In both tables `open` gets a valid configuration whose pixel format is not 0. `destroy` frees `backend_state` and
/// clears it, or leaves it set to keep the record alive for a later destroy.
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
};

struct QavraVideoVout {
  QavraVideoIoConfig requested{};
  QavraVideoIoConfig actual{};
  std::mutex mutex;  // Guards the fields above, and `open`.
  bool open = false;
  const QavraVideoVoutBackendOps* ops = nullptr;
  void* backend_state = nullptr;
  qavra::video::EndedLeases ended_leases;  // Finished by an open and by a destroy.
};

namespace qavra::video {

/// Makes the record that a factory hands to the application, a live handle.
template <typename Device, typename Ops, typename State>
Device* new_device(const Ops& ops, std::unique_ptr<State> state) {
  const auto device = std::make_shared<Device>();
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
