/*
 * Takes a connection through connect, disconnect and destroy, and wraps a ready transport in a new
 * connection. The lifecycle object keeps these operations from overlapping, while state_mutex
 * guards the fields for short steps. A transport is first taken out of the connection under the
 * mutex, then silenced and released outside it. transport_generation moves at each attach and
 * retirement, so work tied to an earlier transport can be recognised.
 */
#include "facade/conn_lifecycle.h"

#include <utility>

#include "facade/conn_diagnostics.h"
#include "facade/facade_runtime_common.h"
#include "facade/media/bindings.h"
#include "facade/transport_observer.h"
#include "foundation/clock.h"
#include "transport/pin.h"

namespace qavra::facade {
namespace {

using ConnLifecycleScope = Lifecycle::Scope;

/// Whoever takes the transport out of the connection releases it. Its reports are stale from here on.
/// The state mutex is held.
TransportRef retire_transport_conn(QavraConn& conn) {
  ++conn.transport_generation;
  conn.send_gates = {};
  return std::exchange(conn.transport, nullptr);
}

void clear_transport_callbacks(const TransportRef& transport) {
  qavra_transport_conn_set_callbacks(transport.get(), nullptr, nullptr);
}

// Callbacks go first, so that destroying the transport has no observer left to report to.
void release_transport_conn(const TransportRef& transport) {
  clear_transport_callbacks(transport);
  qavra_transport_conn_destroy(transport.get());
}

/// After a failure the transport is still the caller's.
QavraError attach_transport_conn(const ConnRef& conn, const TransportRef& transport, bool service_owned) {
  // The fields are set before the observer is installed, so an early report finds its transport
  // already attached. The lock ends with this if statement, before the transport is called.
  if (const LockedConn locked{conn}) {
    conn->transport = transport;
    conn->service_owned = service_owned;
    // This replaces the value that begin_attempt_locked foresaw, which is one too low if a stale
    // transport was retired in between.
    conn->connect_generation = ++conn->transport_generation;
    conn->terminal = false;
    conn->last_error = QAVRA_ERROR_OK;
    conn->send_gates = {};
  } else {
    kLog.warn("[attach_transport_conn] failed reason=conn_destroyed conn=%p", conn.get());
    return QAVRA_ERROR_ALREADY_DESTROYED;
  }

  const QavraTransportConnCallbacks observer = build_transport_conn_observer();
  const QavraError error =
      map_transport_status(qavra_transport_conn_set_callbacks(transport.get(), &observer, conn.get()));
  if (error) {
    // Only the connection's reference is dropped. The generation stays advanced, and the caller's
    // own reference keeps the transport alive for release.
    const std::lock_guard lock(conn->state_mutex);
    conn->transport.reset();
  }
  return error;
}

// An uninitialized runtime is reported before a missing app id. The runtime mutex is released on
// return, before connect_conn takes the state mutex.
QavraError check_runtime_for_connect(const QavraConn& conn, const PeerAddress& peer) {
  const std::lock_guard lock(g_runtime.mutex);
  if (!g_runtime.initialized) return QAVRA_ERROR_NOT_INITIALIZED;
  if (!g_runtime.app_id.empty()) return QAVRA_ERROR_OK;
  kLog.warn("[conn_connect] failed reason=app_id_required conn=%p remote_id=%s", &conn, peer.remote_id.c_str());
  return QAVRA_ERROR_APP_ID_REQUIRED;
}

bool is_active_locked(const QavraConn& conn) {
  return conn.state == QAVRA_CONN_STATE_CONNECTING || conn.state == QAVRA_CONN_STATE_CONNECTED;
}

QavraError check_connectable_locked(const QavraConn& conn) {
  if (conn.destroyed) {
    kLog.warn("[conn_connect] failed reason=conn_not_connectable conn=%p destroyed=%d service_owned=%d", &conn,
              conn.destroyed, conn.service_owned);
    return QAVRA_ERROR_ALREADY_DESTROYED;
  }
  // A connection made by wrap_transport_conn is refused in any state, because its transport did
  // not come from connect_conn.
  if (!conn.service_owned && !is_active_locked(conn)) return QAVRA_ERROR_OK;
  kLog.warn("[conn_connect] failed reason=%s conn=%p state=%d",
            conn.service_owned ? "service_owned_conn" : "conn_already_active", &conn, conn.state);
  return QAVRA_ERROR_IN_USE;
}

void begin_attempt_locked(QavraConn& conn, const PeerAddress& peer) {
  conn.terminal = false;
  conn.last_error = QAVRA_ERROR_OK;
  conn.pending = peer;
  ++conn.connect_attempts;
  // This is the number the next attach will give. From generation 4 it is 5. With a stale
  // transport, retirement takes 5 and the attach then sets both counters to 6.
  conn.connect_generation = conn.transport_generation + 1;
  // The whole record is replaced, which also clears connected. Otherwise an earlier success would
  // keep this attempt's failure from being diagnosed.
  conn.metrics = {.attempted = 1, .connect_started_ms = runtime_monotonic_time_ms()};
}

QavraError connect_transport(const PeerAddress& peer, bool prefer_cached, TransportRef& out) {
  std::string endpoint;
  // The options borrow their strings from peer, which outlives the call.
  const QavraTransportConnectOptions options{
      .remote_id = peer.remote_id.c_str(),
      .token = peer.token.c_str(),
      .runtime = build_transport_runtime_options(endpoint),
      .connect_cache = QAVRA_TRANSPORT_CONNECT_CACHE_ON,
      .cached_first = prefer_cached,
  };
  QavraTransportConn* transport = nullptr;
  const QavraError error = map_transport_status(qavra_transport_connect(&options, &transport));
  out = transport::pin(transport);
  return error;
}

}  // namespace

QavraError connect_conn(const ConnRef& conn, const PeerAddress& peer) {
  // Held until return, so another connect, or a disconnect, meanwhile gets IN_USE rather than
  // waiting.
  const ConnLifecycleScope scope(conn->lifecycle);
  if (!scope) {
    kLog.warn("[conn_connect] failed reason=lifecycle_busy conn=%p", conn.get());
    return QAVRA_ERROR_IN_USE;
  }
  if (const QavraError error = check_runtime_for_connect(*conn, peer)) return error;

  std::unique_lock lock(conn->state_mutex);
  if (const QavraError error = check_connectable_locked(*conn)) return error;
  // Both the id and the token must match the last attempt that connected. A new token for the same
  // peer turns the preference off.
  const bool prefer_cached = conn->cached == peer;
  begin_attempt_locked(*conn, peer);
  // A connection that ended by itself may still hold its old transport. It is retired under the
  // same lock that begins the attempt, and released below once the mutex is free.
  const TransportRef stale = conn->transport ? retire_transport_conn(*conn) : nullptr;
  lock.unlock();
  kLog.info("[conn_connect] prepared conn=%p remote_id=%s prefer_cached_connect_params=%d retire_stale_transport=%d",
            conn.get(), peer.remote_id.c_str(), prefer_cached, stale != nullptr);
  if (stale) release_transport_conn(stale);

  TransportRef transport;
  if (const QavraError error = connect_transport(peer, prefer_cached, transport)) {
    // A failed attempt keeps its pending peer, from which the diagnostics take the remote id.
    qavra_network_diagnostics_submit_for_conn(*conn, error);
    return error;
  }
  if (const QavraError error = attach_transport_conn(conn, transport, false)) {
    release_transport_conn(transport);
    return error;
  }
  pin_conn_metrics(*conn);
  return QAVRA_ERROR_OK;
}

QavraError disconnect_conn(const ConnRef& conn) {
  const ConnLifecycleScope scope(conn->lifecycle);
  if (!scope) {
    kLog.warn("[conn_disconnect] failed reason=lifecycle_busy conn=%p", conn.get());
    return QAVRA_ERROR_IN_USE;
  }

  std::unique_lock lock(conn->state_mutex);
  // Disconnecting an idle or ended connection succeeds without a callback.
  if (!is_active_locked(*conn)) return QAVRA_ERROR_OK;
  // Ending the connection and taking out its transport happen under one lock, so no other thread
  // sees a disconnected connection that still offers a transport for sending.
  mark_conn_ended_locked(*conn, QAVRA_ERROR_OK);
  const TransportRef transport = retire_transport_conn(*conn);
  lock.unlock();

  // The transport is silenced before it is told to disconnect, so the application hears of the end
  // from the next line and not a second time from the transport.
  if (transport) clear_transport_callbacks(transport);
  notify_conn_state_changed(*conn, QAVRA_CONN_STATE_DISCONNECTED, QAVRA_ERROR_OK);
  if (!transport) return QAVRA_ERROR_OK;
  const QavraError error = qavra_transport_disconnect(transport.get());
  release_transport_conn(transport);
  return map_transport_status(error);
}

void destroy_conn(const ConnRef& conn) {
  if (!conn->lifecycle.begin_destroy()) {
    return kLog.info("[conn_destroy] skipped reason=destroy_in_progress conn=%p", conn.get());
  }

  std::unique_lock lock(conn->state_mutex);
  // The flag must be set before the wait below. Callbacks that have yet to read it then give up,
  // and only those already past the check need waiting for.
  conn->destroyed = true;
  conn->frame_tap = nullptr;
  const TransportRef transport = retire_transport_conn(*conn);
  // A connection that has already ended needs no disconnect, but its transport is still destroyed.
  const bool live = transport && !conn->terminal;
  const bool service_owned = conn->service_owned;
  lock.unlock();

  if (transport) clear_transport_callbacks(transport);
  // The state mutex is free here, because a running callback may need it to finish. The bindings
  // are detached only after the wait.
  conn->observer_mutex.wait_for_callbacks();
  detach_all_from(*conn);

  if (live && service_owned) {
    kLog.info("[conn_destroy] service_owned_release deferred_disconnect=0 conn=%p transport_conn=%p", conn.get(),
              transport.get());
  }
  if (live) qavra_transport_disconnect(transport.get());
  if (transport) qavra_transport_conn_destroy(transport.get());
  // Until this last step the handle can still be found, and calls on it see the destroyed flag.
  remove_live_conn(*conn);
}

ConnRef wrap_transport_conn(QavraTransportConn* transport) {
  ConnRef conn;
  if (create_conn(conn)) return nullptr;
  // Attach returns zero on success. On failure the new connection is taken out of the runtime
  // again, so the live count is right and the caller gets null.
  if (!attach_transport_conn(conn, transport::pin(transport), true)) return conn;
  remove_live_conn(*conn);
  return nullptr;
}

}  // namespace qavra::facade
