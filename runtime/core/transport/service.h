#pragma once

#include <qavra/transport.h>

#include <memory>
#include <mutex>

#include "foundation/in_flight.h"

/// The accepting service. The handle and every running callback hold a reference.
struct QavraTransportConnService : std::enable_shared_from_this<QavraTransportConnService> {
  QavraTransportConnService(const QavraTransportConnServiceObserver& slots, void* data)
      : observer(slots), user_data(data) {}

  const QavraTransportConnServiceObserver observer;
  void* const user_data;

  qavra::InFlight in_flight;  ///< Callbacks; closed by that stop.

  std::mutex mutex;  ///< Guards the flags.
  bool active = true;
  bool stopping = false;
};

namespace qavra::transport {

using ServiceRef = std::shared_ptr<QavraTransportConnService>;

}  // namespace qavra::transport
