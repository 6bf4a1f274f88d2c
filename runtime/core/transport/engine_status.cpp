/*
 * Translates the engine's integer results into QavraError values. The same number can mean
 * different things for a start, a send or another call, so the start and send mappers first settle
 * the values special to them and leave the rest to the shared table. A disconnect is judged from
 * the close flags and a stored error instead.
 */
#include "transport/engine_status.h"

#include "engine/engine.h"
#include "transport/logs.h"

namespace qavra::transport {

using namespace engine;

void log_service_refusal(const char* event, const char* outcome) {
  char reason[256];
  // A code of zero means there is nothing to report, and the reason buffer is then not read.
  if (const int code = QaVraGetLastServiceFailure(reason, sizeof reason)) {
    kLog.error("[%s] %s code=%d reason=\"%s\"", event, outcome, code, reason);
  }
}

QavraError qavra_transport_internal_pemo_map_status(int status) {
  switch (status) {
    case kServiceTokenExpired:
    // The expired token is matched with either sign. It has to be caught here, since the test for
    // non-negative values below would turn a positive one into success.
    case -kServiceTokenExpired:
    case QAVRA_E_CACHE_EXPIRED: return QAVRA_ERROR_TRANSPORT_TOKEN_EXPIRED;
    case QAVRA_E_NOT_INITIALIZED: return QAVRA_ERROR_TRANSPORT_BACKEND_NOT_INITIALIZED;
    case QAVRA_E_INVALID_HANDLE: return QAVRA_ERROR_TRANSPORT_INVALID_HANDLE;
    case QAVRA_E_INVALID_PARAMETER: return QAVRA_ERROR_INVALID_ARGUMENT;
    case QAVRA_E_TIMEOUTED: return QAVRA_ERROR_TRANSPORT_TIMEOUT;
    case QAVRA_E_BUSY: return QAVRA_ERROR_TRANSPORT_BUSY;
    case QAVRA_E_CONN_TIMEOUTCLOSE: return QAVRA_ERROR_TRANSPORT_CONNECTION_TIMEOUT_CLOSED;
    case QAVRA_E_CONN_REMOTECLOSE: return QAVRA_ERROR_TRANSPORT_REMOTE_CLOSED;
    case QAVRA_E_CONN_OTHER_ERROR: return QAVRA_ERROR_TRANSPORT_BACKEND_CONNECTION_OTHER_ERROR;
    case QAVRA_E_LACK_OF_RESOURCE: return QAVRA_ERROR_TRANSPORT_RESOURCE_EXHAUSTED;
    case QAVRA_E_SERVER_ERROR: return QAVRA_ERROR_TRANSPORT_SERVER_ERROR;
    case QAVRA_E_INTERNAL_ERROR: return QAVRA_ERROR_TRANSPORT_BACKEND_INTERNAL_ERROR;
    case QAVRA_E_NO_SECRET_KEY: return QAVRA_ERROR_TRANSPORT_NO_SECRET_KEY;
    case QAVRA_E_UNEXPECTED_RESPONSE: return QAVRA_ERROR_TRANSPORT_UNEXPECTED_RESPONSE;
    case kPluginFailed: return QAVRA_ERROR_TRANSPORT_CONNECT_INVOCATION_FAILED;
    default: break;
  }
  // Any non-negative value without a case of its own is success. A caller for whom positive values
  // mean failure has to deal with them before coming here.
  if (status >= 0) return QAVRA_ERROR_OK;
  // The engine's number is lost in the mapped error, so this line keeps it for diagnosis.
  kOptionLog.warn("[pemo_map_status] unknown_error code=%d mapped=%d", status,
                  QAVRA_ERROR_TRANSPORT_BACKEND_UNKNOWN_STATUS);
  return QAVRA_ERROR_TRANSPORT_BACKEND_UNKNOWN_STATUS;
}

QavraError qavra_transport_internal_pemo_map_start_status(int status) {
  if (status == kHttpConnectFailed) {
    kOptionLog.warn("[pemo_map_start_status] http_connect_failed code=%d mapped=%d", status,
                    QAVRA_ERROR_HTTP_TRANSPORT_FAILED);
    return QAVRA_ERROR_HTTP_TRANSPORT_FAILED;
  }
  // The shared table would read an unlisted positive value as success, so it becomes a server
  // error here. The expired token is let through because the table has a more exact error for it.
  if (status > 0 && status != kServiceTokenExpired) return QAVRA_ERROR_TRANSPORT_SERVER_ERROR;
  return qavra_transport_internal_pemo_map_status(status);
}

QavraError map_send_result(int result) {
  // The sign is tested first, so a byte count that happens to equal kServiceTokenExpired is still
  // a success.
  return result >= 0 ? QAVRA_ERROR_OK : qavra_transport_internal_pemo_map_status(result);
}

// The order sets the priority: a local close is no error even if one was stored, and a stored
// error tells more than the bare fact that the remote side closed.
QavraError map_disconnect_error(bool local_closed, bool remote_closed, QavraError stored) {
  if (local_closed) return QAVRA_ERROR_OK;
  if (stored) return stored;
  if (remote_closed) return QAVRA_ERROR_TRANSPORT_REMOTE_CLOSED;
  kLog.warn("[pemo_map_disconnect_error] unexpected_state local_closed=%d remote_closed=%d backend_status=%d",
            local_closed, remote_closed, stored);
  return QAVRA_ERROR_TRANSPORT_DISCONNECT_STATE_UNEXPECTED;
}

}  // namespace qavra::transport
