#include <qavra/transport.h>

#include "foundation/exception_barrier.h"
#include "transport/adapter.h"
#include "transport/api_checks.h"
#include "transport/logs.h"
#include "transport/test_switches.h"

using namespace qavra;
using namespace qavra::transport;

namespace {

using RuntimeLifecycleScope = Lifecycle::Scope;

bool has_any_slot(const QavraTransportConnCallbacks* slots) {
  return slots &&
         (slots->on_state_changed || slots->on_command || slots->on_request_key_frame || slots->on_subscribe_video ||
          slots->on_unsubscribe_video || slots->on_subscribe_audio || slots->on_unsubscribe_audio ||
          slots->on_audio_frame || slots->on_video_frame || slots->on_stream_message);
}

std::pair<QavraTransportConnState, QavraError> state_of(Connection& connection) {
  const std::lock_guard lock(connection.state_mutex);
  return {connection.state, connection.error};
}

void clear_callbacks(Connection& connection, void* user_data) {
  connection.set_callbacks({}, user_data);
  connection.dispatch_mutex.wait_for_callbacks();
  const auto [state, error] = state_of(connection);
  kApiLog.info("[conn_set_callbacks] done connection=%p replay_state=%d disconnect_error=%d reason=observer_cleared",
               &connection, state, error);
}

void install_callbacks(Connection& connection, const QavraTransportConnCallbacks& slots, void* user_data) {
  // The state is read during this thread's turn, so the replay cannot come after the report of a later one.
  const std::lock_guard turn(connection.dispatch_mutex);
  connection.set_callbacks(slots, user_data);
  const auto [state, error] = state_of(connection);
  if (slots.on_state_changed) slots.on_state_changed(&connection, state, error, user_data);
  kApiLog.info("[conn_set_callbacks] done connection=%p replay_state=%d disconnect_error=%d", &connection, state,
               error);
}

}  // namespace

QavraError qavra_transport_connect(const QavraTransportConnectOptions* options, QavraTransportConn** out_conn) {
  kApiLog.info("[connect] start options=%p out_connection=%p", options, out_conn);
  const bool valid = out_conn && options && is_non_empty(options->remote_id) && is_non_empty(options->token) &&
                     is_valid(options->runtime) && options->connect_cache <= QAVRA_TRANSPORT_CONNECT_CACHE_ON;
  if (const QavraError error = check_call("connect", valid)) return error;

  return exception_barrier([&]() -> QavraError {
    const ConnectionRef connection = create_connection();
    if (!connection) {
      kApiLog.error("[connect] failed reason=alloc_runtime");
      return QAVRA_ERROR_TRANSPORT_RESOURCE_EXHAUSTED;
    }
    test_switches::apply_connect_delay();
    if (const QavraError failure = connect(*options, connection)) {
      const QavraError status = resolve_connect_failure(*connection, failure);
      kApiLog.error("[connect] failed reason=backend_connect status=%d", status);
      destroy_connection(connection);
      return status;
    }
    *out_conn = connection.get();
    kApiLog.info("[connect] done connection=%p", connection.get());
    return QAVRA_ERROR_OK;
  });
}

QavraError qavra_transport_conn_set_callbacks(QavraTransportConn* conn, const QavraTransportConnCallbacks* callbacks,
                                              void* user_data) {
  const bool has_callbacks = has_any_slot(callbacks);
  kApiLog.info("[conn_set_callbacks] start connection=%p has_callbacks=%d user_data=%p", conn, has_callbacks,
               user_data);
  if (const QavraError error = check_call("conn_set_callbacks", conn)) return error;
  return exception_barrier([&] {
    return with_connection(conn, [&](Connection& connection) {
      if (has_callbacks) {
        install_callbacks(connection, *callbacks, user_data);
      } else {
        clear_callbacks(connection, user_data);
      }
      return QAVRA_ERROR_OK;
    });
  });
}

QavraError qavra_transport_conn_set_user_data(QavraTransportConn* conn, void* user_data) {
  kApiLog.info("[conn_set_user_data] start connection=%p user_data=%p", conn, user_data);
  if (const QavraError error = check_call("conn_set_user_data", conn)) return error;
  const QavraError status = exception_barrier([&] {
    return with_connection(conn, [&](Connection& connection) { return set_user_data(connection, user_data); });
  });
  if (status) {
    kApiLog.error("[conn_set_user_data] failed reason=backend_set_user_data status=%d", status);
    return status;
  }
  kApiLog.info("[conn_set_user_data] done connection=%p", conn);
  return QAVRA_ERROR_OK;
}

void* qavra_transport_conn_get_user_data(QavraTransportConn* conn) {
  kApiLog.info("[conn_get_user_data] start connection=%p", conn);
  if (!conn) {
    kApiLog.warn("[conn_get_user_data] skipped reason=invalid_argument");
    return nullptr;
  }
  void* user_data = nullptr;
  exception_barrier([&] {
    if (const ConnectionRef connection = from_handle(conn)) user_data = get_user_data(*connection);
  });
  kApiLog.info("[conn_get_user_data] done connection=%p user_data=%p", conn, user_data);
  return user_data;
}

QavraError qavra_transport_conn_get_send_buffer_used(QavraTransportConn* conn, size_t* out_bytes) {
  kApiLog.info("[conn_get_send_buffer_used] start connection=%p out_bytes=%p", conn, out_bytes);
  if (const QavraError error = check_call("conn_get_send_buffer_used", conn, out_bytes != nullptr)) return error;
  return exception_barrier([&] {
    return with_connection(conn, [&](Connection& connection) {
      *out_bytes = get_send_buffer_used(connection);
      kApiLog.info("[conn_get_send_buffer_used] done connection=%p bytes=%zu", conn, *out_bytes);
      return QAVRA_ERROR_OK;
    });
  });
}

QavraError qavra_transport_disconnect(QavraTransportConn* conn) {
  kApiLog.info("[disconnect] start connection=%p", conn);
  if (const QavraError error = check_call("disconnect", conn)) return error;
  return exception_barrier([&]() -> QavraError {
    const ConnectionRef connection = from_handle(conn);
    if (!connection) return QAVRA_ERROR_ALREADY_DESTROYED;
    const RuntimeLifecycleScope scope(connection->lifecycle);
    if (!scope) {
      kApiLog.warn("[disconnect] failed reason=lifecycle_busy connection=%p", conn);
      return QAVRA_ERROR_IN_USE;
    }
    test_switches::apply_disconnect_delay();
    if (const QavraError status = disconnect(*connection)) {
      kApiLog.error("[disconnect] failed reason=backend_disconnect status=%d", status);
      return status;
    }
    kApiLog.info("[disconnect] done connection=%p", conn);
    return QAVRA_ERROR_OK;
  });
}

void qavra_transport_conn_destroy(QavraTransportConn* conn) {
  if (!conn) return kApiLog.warn("[conn_destroy] skipped reason=invalid_argument");
  exception_barrier([&] {
    const ConnectionRef connection = from_handle(conn);
    kApiLog.info("[conn_destroy] start connection=%p", conn);
    if (!connection) return kApiLog.warn("[conn_destroy] skipped reason=conn_destroyed connection=%p", conn);
    if (!connection->lifecycle.begin_destroy()) {
      return kApiLog.info("[conn_destroy] skipped reason=destroy_in_progress connection=%p", conn);
    }
    destroy_connection(connection);
    kApiLog.info("[conn_destroy] done connection=%p", conn);
  });
}
