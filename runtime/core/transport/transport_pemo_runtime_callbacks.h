/// The adapter's side of the engine's callbacks: each report finds its connection or service and is passed on.
#pragma once

#include "engine/engine.h"

namespace qavra::transport::transport_pemo_runtime_internal {

extern const engine::QAVRACALLBACKS kEngineCallbacks;

/// Copies a line of the engine's own log into the library's.
void pemo_log_callback(const char* text, uint32_t length);

}  // namespace qavra::transport::transport_pemo_runtime_internal
