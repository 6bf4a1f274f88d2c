/*
 * Passes runtime options to the engine through QaVraSetOption and reads two logging settings from
 * the environment. The apply function calls the helpers in a fixed order, starting with the
 * endpoint. A helper either refuses its value, skips the engine when there is nothing to change,
 * or sets the option and returns the engine's result mapped to a QavraError. That result decides
 * whether the next option is tried.
 */
#include "transport/engine_options.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/engine.h"
#include "foundation/environment.h"
#include "foundation/text.h"
#include "transport/engine_status.h"
#include "transport/logs.h"

namespace qavra::transport {
namespace {

using namespace engine;

constexpr int kMaxEngineLogLevel = 17;

// The endpoint must be a zero-terminated string. The log gets what url_origin makes of it, not the
// string itself.
QavraError set_endpoint(const char* endpoint) {
  kOptionLog.info("QaVraSetOption endpoint begin");
  kOptionLog.info("QaVraSetOption endpoint value=%s", url_origin(endpoint).c_str());
  // The size includes the terminating zero, so a 20-character endpoint is passed with size 21.
  const int rc = QaVraSetOption(QAVRA_OPT_SERVICE_ENDPOINT, endpoint, static_cast<uint32_t>(std::strlen(endpoint) + 1));
  kOptionLog.info("QaVraSetOption endpoint done rc=%d", rc);
  if (rc == QAVRA_E_INVALID_PARAMETER) {
    kOptionLog.error(
        "QaVraSetOption endpoint failed reason=\"the endpoint must be an https:// URL (or http://), of at most 127 "
        "characters\"");
  }
  return qavra_transport_internal_pemo_map_status(rc);
}

// The engine gets the address and size of a local int, so this suits options that it reads as an
// int. The closing log line appears on failure too; the returned error is what tells callers the
// outcome.
QavraError set_integer(QAVRAOPTION option, const char* name, int value) {
  kOptionLog.info("QaVraSetOption %s begin value=%d", name, value);
  const int rc = QaVraSetOption(option, &value, sizeof value);
  kOptionLog.info("QaVraSetOption %s done rc=%d", name, rc);
  return qavra_transport_internal_pemo_map_status(rc);
}

QavraError set_network_type(uint32_t type) {
  // The type is unsigned, so one upper bound covers every bad value. Below it, whatever is not
  // cellular is set as Wi-Fi.
  if (type > QAVRA_TRANSPORT_NETWORK_CELLULAR) {
    kOptionLog.error("QaVraSetOption network_type failed reason=invalid_network_value");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  return set_integer(QAVRA_OPT_NETWORK_TYPE, "network_type",
                     type == QAVRA_TRANSPORT_NETWORK_CELLULAR ? kNetworkCellular : kNetworkWifi);
}

QavraError set_max_connections(uint32_t count) {
  // Zero counts as success without an engine call, so the options after this one are still
  // applied.
  if (count == 0) return QAVRA_ERROR_OK;
  return set_integer(QAVRA_OPT_MAX_CONNECTIONS, "max_connections",
                     static_cast<int>(std::min<uint32_t>(count, INT_MAX)));
}

QavraError set_connect_cache(QavraTransportConnectCacheMode mode) {
  if (mode == QAVRA_TRANSPORT_CONNECT_CACHE_UNCHANGED) return QAVRA_ERROR_OK;
  if (mode > QAVRA_TRANSPORT_CONNECT_CACHE_ON) {
    kOptionLog.error("QaVraSetOption connect_cache failed reason=invalid_cache_mode mode=%d", mode);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  // The comparison yields 1 for on and 0 for off, the int that set_integer passes on.
  return set_integer(QAVRA_OPT_CONNECT_CACHE, "connect_cache", mode == QAVRA_TRANSPORT_CONNECT_CACHE_ON);
}

}  // namespace

int engine_log_level() {
  constexpr char kVariable[] = "QAVRA_PEMO_LOG_LEVEL";
  const std::string text = env_string(kVariable);
  if (text.empty()) return kDefaultEngineLogLevel;
  // Both bounds are inclusive: "17" gives 17, while "18", "-1" or text that does not parse gives a
  // warning and the default, 11. An empty value has already returned the default without a
  // warning.
  if (const auto level = parse_integer<int>(text); level && *level >= 0 && *level <= kMaxEngineLogLevel) return *level;
  kOptionLog.warn("[pemo_log_level] invalid env=%s value=%s fallback=%d", kVariable, text.c_str(),
                  kDefaultEngineLogLevel);
  return kDefaultEngineLogLevel;
}

bool transport_media_trace_enabled() { return env_switch("QAVRA_AV_TRANSPORT_MEDIA_TRACE"); }

QavraError qavra_transport_internal_pemo_apply_runtime_options(const QavraTransportRuntimeOptions* options,
                                                               uint32_t max_connections,
                                                               QavraTransportConnectCacheMode cache_mode) {
  // Checked before the first engine call, so a refusal here leaves every option as it was.
  if (!options || !is_non_empty(options->endpoint)) return QAVRA_ERROR_INVALID_ARGUMENT;
  QavraError error = set_endpoint(options->endpoint);
  // These tests rely on QAVRA_ERROR_OK being zero. Once error is set, the remaining steps fall
  // through and the first error is returned.
  if (!error) error = set_network_type(options->network_type);
  if (!error) error = set_max_connections(max_connections);
  if (!error) error = set_integer(QAVRA_OPT_WAKEUP, "wakeup", options->wakeup != 0);
  if (!error) error = set_integer(QAVRA_OPT_RESTRICTED_NETWORK, "restricted_network", options->restricted_network != 0);
  if (!error) error = set_connect_cache(cache_mode);
  return error;
}

}  // namespace qavra::transport
