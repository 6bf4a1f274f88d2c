/// The engine's process-wide configuration.
#pragma once

#include <qavra/transport.h>

namespace qavra::transport {

inline constexpr int kDefaultEngineLogLevel = 11;

/// QAVRA_PEMO_LOG_LEVEL, or the default if that is unset or not a level.
int engine_log_level();

/// Whether each received frame is logged.
bool transport_media_trace_enabled();

/// Stops at the first option that fails; those before it stay set. A `max_connections` of 0 is left alone.
QavraError qavra_transport_internal_pemo_apply_runtime_options(const QavraTransportRuntimeOptions* options,
                                                               uint32_t max_connections,
                                                               QavraTransportConnectCacheMode cache_mode);

}  // namespace qavra::transport
