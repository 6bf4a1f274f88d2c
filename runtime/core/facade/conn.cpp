/*
 * Keeps the runtime's set of live connections and delivers their events to the application. Every
 * callback but the frame tap goes through with_conn_observer_locked, which lets one run at a time
 * for each connection. The order of locks is observer_mutex, then state_mutex, and the second is
 * released before the application is called.
 */
#include "facade/conn.h"

#include "facade/facade_runtime_common.h"
#include "foundation/live_handles.h"
#include "foundation/ownership.h"

namespace qavra::facade {
namespace {

/// What a callback is called with, as it stands once it is this thread's turn.
struct ObserverView {
  QavraConnCallbacks callbacks;
  void* user_data;
  QavraConnState state;
  QavraError last_error;
};

// The view is read only after the turn is won, so callbacks replaced during the wait are the ones
// used. Once destroyed is set, no new callback starts. state_mutex is free during notify, so the
// callback can make calls that take it.
template <typename Notify>
void with_conn_observer_locked(QavraConn& conn, Notify notify) {
  const std::lock_guard turn(conn.observer_mutex);
  std::unique_lock lock(conn.state_mutex);
  if (conn.destroyed) return;
  const ObserverView view{conn.callbacks, conn.user_data, conn.state, conn.last_error};
  lock.unlock();
  notify(view);
}

}  // namespace

// The runtime mutex is held throughout, so that the initialized check, the table entry, the id and
// the live count change as one step.
QavraError create_conn(ConnRef& out) {
  const std::lock_guard lock(g_runtime.mutex);
  if (!g_runtime.initialized) return QAVRA_ERROR_NOT_INITIALIZED;
  out = try_make_handle<QavraConn>();
  if (!out) {
    kLog.error("[conn_create] failed reason=allocation_failed");
    return QAVRA_ERROR_RESOURCE_EXHAUSTED;
  }
  add_live_handle(out.get(), out);
  out->id = g_runtime.next_conn_id++;
  ++g_runtime.live_conns;
  return QAVRA_ERROR_OK;
}

void remove_live_conn(const QavraConn& conn) {
  const std::lock_guard lock(g_runtime.mutex);
  // The count falls only if the handle was still live, so a second removal does not count twice.
  if (end_live_handle(&conn) && g_runtime.live_conns > 0) --g_runtime.live_conns;
}

ConnRef find_live_conn(const void* handle) { return live_handle(static_cast<const QavraConn*>(handle)); }

LockedConn::LockedConn(ConnRef conn) : conn_(std::move(conn)) {
  if (!conn_) return;
  lock_ = std::unique_lock(conn_->state_mutex);
  // The mutex stays held even when the connection is destroyed. alive_ keeps its value after
  // unlock, so callers can still ask which case they met.
  alive_ = !conn_->destroyed;
}

const ConnRef& LockedConn::unlock() {
  if (lock_) lock_.unlock();
  return conn_;
}

// The transport is left in place for the caller to retire, as disconnect_conn does under the same
// lock. Clearing pending makes later diagnostics fall back to the cached peer.
void mark_conn_ended_locked(QavraConn& conn, QavraError error) {
  conn.state = QAVRA_CONN_STATE_DISCONNECTED;
  conn.last_error = error;
  conn.terminal = true;
  conn.pending = {};
  conn.send_gates = {};
}

void notify_conn_state_replay(QavraConn& conn) {
  with_conn_observer_locked(conn, [&](const ObserverView& view) {
    // An error is passed on only with DISCONNECTED, where last_error says why the connection
    // ended.
    const QavraError error = view.state == QAVRA_CONN_STATE_DISCONNECTED ? view.last_error : QAVRA_ERROR_OK;
    if (view.callbacks.on_state_changed) view.callbacks.on_state_changed(&conn, view.state, error, view.user_data);
  });
}

// If CONNECTING waits for its turn while the connection moves on to CONNECTED, the CONNECTING
// report is dropped.
void notify_conn_state_changed(QavraConn& conn, QavraConnState state, QavraError error) {
  with_conn_observer_locked(conn, [&](const ObserverView& view) {
    // A state that another thread has overtaken while this one waited for its turn would arrive out of order.
    if (view.state != state || !view.callbacks.on_state_changed) return;
    view.callbacks.on_state_changed(&conn, state, error, view.user_data);
  });
}

void notify_conn_command(QavraConn& conn, const QavraConnCommand& command) {
  with_conn_observer_locked(conn, [&](const ObserverView& view) {
    if (!view.callbacks.on_command) return kLog.warn("[conn_command_notify] skipped reason=no_observer conn=%p", &conn);
    QavraOwnedBytes* payload = qavra_conn_command_copy_payload(&command);
    // A null copy is a failure only when there were bytes to copy. With len 0 the callback may get
    // a null payload. The copy is passed to the callback and not freed here.
    if (!payload && command.len != 0) {
      return kLog.warn("[conn_command_notify] skipped reason=owned_payload_alloc_failed conn=%p command=0x%08x len=%zu",
                       &conn, command.command, command.len);
    }
    kLog.info("[conn_command_notify] dispatch_start conn=%p command=0x%08x len=%zu", &conn, command.command,
              command.len);
    view.callbacks.on_command(&conn, command.command, payload, view.user_data);
    kLog.info("[conn_command_notify] dispatch_done conn=%p command=0x%08x len=%zu", &conn, command.command,
              command.len);
  });
}

void notify_conn_stream_message(QavraConn& conn, uint8_t stream_id, const QavraStreamMessage& message) {
  with_conn_observer_locked(conn, [&](const ObserverView& view) {
    if (!view.callbacks.on_stream_message) return;
    QavraOwnedBytes* payload = qavra_stream_message_copy_payload(&message);
    if (!payload && message.len != 0) {
      return kLog.warn(
          "[conn_stream_message_notify] skipped reason=owned_payload_alloc_failed conn=%p stream=%u len=%zu ts=%u",
          &conn, stream_id, message.len, message.timestamp);
    }
    view.callbacks.on_stream_message(&conn, stream_id, message.timestamp, payload, view.user_data);
  });
}

// The tap and its user data are copied under one lock, so they belong together. The tap runs
// outside observer_mutex, and may therefore overlap other callbacks.
void notify_conn_received_media_frame(QavraConn& conn, const QavraConnReceivedMediaFrame& frame) {
  std::unique_lock lock(conn.state_mutex);
  const QavraConnReceivedMediaFrameCallback tap = conn.frame_tap;
  void* const user_data = conn.tap_user_data;
  lock.unlock();
  if (tap) tap(&conn, &frame, user_data);
}

}  // namespace qavra::facade
