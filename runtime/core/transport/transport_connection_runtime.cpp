/*
 * Keeps a connection's stored state and turns raw handles into counted references.
 * begin_disconnect_locked opens a disconnect and finish_disconnect_locked ends it and wakes those
 * waiting on disconnect_cv, while the state the application sees is stored separately by
 * mark_disconnected_locked before notify_connection_state reports it.
 */
#include "transport/transport_connection_runtime.h"

#include "foundation/live_handles.h"
#include "foundation/ownership.h"
#include "transport/logs.h"
#include "transport/pin.h"

namespace qavra::transport {

// The caller may already hold dispatch_mutex, as pemo_on_disconnected does, but must have released
// state_mutex, which dispatch() locks.
void Connection::notify_connection_state(QavraTransportConnState new_state, QavraError new_error) {
  kLog.info("[notify_connection_state] state=%d error=%d runtime=%p", new_state, new_error, this);
  dispatch([&](const QavraTransportConnCallbacks& slots, void* user_data) {
    if (slots.on_state_changed) slots.on_state_changed(this, new_state, new_error, user_data);
  });
}

void Connection::set_callbacks(const QavraTransportConnCallbacks& slots, void* user_data) {
  const std::lock_guard lock(state_mutex);
  callbacks = slots;
  callbacks_user_data = user_data;
}

void Connection::mark_disconnected_locked(QavraError reason) {
  state = QAVRA_TRANSPORT_CONN_STATE_DISCONNECTED;
  error = reason;
}

void Connection::begin_disconnect_locked(bool local) {
  disconnect_in_flight = true;
  local_close = local;
  backend_disconnected = false;
}

void Connection::finish_disconnect_locked() {
  engine_handle = nullptr;
  disconnect_in_flight = local_close = false;
  backend_disconnected = true;
  disconnect_cv.notify_all();
}

ConnectionRef create_connection() {
  const ConnectionRef connection = try_make_handle<Connection>();
  if (connection) add_live_handle<QavraTransportConn>(connection.get(), connection);
  return connection;
}

ConnectionRef from_handle(QavraTransportConn* handle) {
  std::shared_ptr<QavraTransportConn> live = live_handle(handle);
  // The aliasing constructor shares ownership with `live` but points at the derived object, so the
  // cast is made only for a handle that was found.
  return live ? ConnectionRef(std::move(live), static_cast<Connection*>(handle)) : nullptr;
}

std::shared_ptr<QavraTransportConn> pin(QavraTransportConn* conn) { return from_handle(conn); }

}  // namespace qavra::transport
