/// The checks that open most exported transport functions.
#pragma once

#include <qavra/transport.h>

#include "foundation/live_handles.h"
#include "foundation/text.h"
#include "transport/adapter.h"
#include "transport/logs.h"

namespace qavra::transport {

/// Logs and gives the reason why the call `name` cannot go on, if there is one.
inline QavraError check_call(const char* name, bool arguments_valid) {
  if (!is_initialized()) {
    kApiLog.error("[%s] failed reason=not_initialized", name);
    return QAVRA_ERROR_NOT_INITIALIZED;
  }
  if (!arguments_valid) {
    kApiLog.error("[%s] failed reason=invalid_argument", name);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  return QAVRA_ERROR_OK;
}

/// As check_call, and the connection must not have been destroyed.
inline QavraError check_call(const char* name, const QavraTransportConn* conn, bool others_valid = true) {
  if (const QavraError error = check_call(name, conn && others_valid)) return error;
  if (live_handle(conn)) return QAVRA_ERROR_OK;
  kApiLog.error("[%s] failed reason=conn_destroyed connection=%p", name, conn);
  return QAVRA_ERROR_ALREADY_DESTROYED;
}

/// Runs `action(connection)` with the connection of a handle, which stays alive for it. A check before it is no
/// promise: the handle may have been destroyed since, and then the answer is ALREADY_DESTROYED.
template <typename Action>
QavraError with_connection(QavraTransportConn* conn, Action action) {
  const ConnectionRef connection = from_handle(conn);
  return connection ? action(*connection) : QAVRA_ERROR_ALREADY_DESTROYED;
}

inline bool is_valid(const QavraTransportRuntimeOptions& options) {
  return is_non_empty(options.endpoint) && options.network_type <= QAVRA_TRANSPORT_NETWORK_CELLULAR;
}

}  // namespace qavra::transport
