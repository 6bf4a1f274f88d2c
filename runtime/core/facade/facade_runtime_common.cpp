#include "facade/facade_runtime_common.h"

#include "foundation/ownership.h"

namespace qavra::facade {

RuntimeState& g_runtime = immortal<RuntimeState>();

bool runtime_has_live_objects_locked() {
  return g_runtime.active_service || g_runtime.live_conns != 0 || g_runtime.live_media_objects != 0;
}

bool is_media_trace_enabled() {
  const std::lock_guard lock(g_runtime.mutex);
  return g_runtime.trace_enabled;
}

QavraTransportRuntimeOptions build_transport_runtime_options(std::string& endpoint) {
  const std::lock_guard lock(g_runtime.mutex);
  endpoint = g_runtime.endpoint;
  return {.endpoint = endpoint.c_str(), .network_type = QAVRA_TRANSPORT_NETWORK_DEFAULT};
}

QavraError map_transport_status(QavraError status) {
  if (status) kLog.warn("[map_transport_status] transport_error=%d", status);
  return status;
}

}  // namespace qavra::facade
