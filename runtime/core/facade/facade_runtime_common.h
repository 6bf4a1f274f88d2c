#pragma once

#include <qavra/runtime.h>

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
};

extern RuntimeState& g_runtime;

}  // namespace qavra::facade
