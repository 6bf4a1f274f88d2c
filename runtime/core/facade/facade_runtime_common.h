#pragma once

#include <qavra/connection.h>
#include <qavra/runtime.h>
#include <qavra/transport.h>

#include <memory>
#include <mutex>
#include <string>

#include "foundation/logger.h"

namespace qavra::facade {

inline constexpr Logger kLog{"facade_runtime"};

/// What qavra_init sets up and every application object stands on.
struct RuntimeState {
  std::mutex mutex;  ///< The runtime lock: guards every field below.
  bool initialized = false;
  bool trace_enabled = false;
  bool logging_initialized = false;
  std::string app_id;
  std::string endpoint;

  /// Claimed before the service is started, so that a second start is refused while the first is still under way.
  std::shared_ptr<QavraConnService> active_service;

  std::uint64_t live_conns = 0;  ///< Connections, whose handles are among the live handles.
  std::uint64_t next_conn_id = 1;
  std::uint64_t live_media_objects = 0;  ///< Inputs and outputs.
};

extern RuntimeState& g_runtime;

bool runtime_has_live_objects_locked();
bool is_media_trace_enabled();

/// The options point into `endpoint`, which receives a copy of the runtime's.
QavraTransportRuntimeOptions build_transport_runtime_options(std::string& endpoint);

/// Logs a failure of the transport on its way to the application.
QavraError map_transport_status(QavraError status);

}  // namespace qavra::facade
