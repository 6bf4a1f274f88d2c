// The three ways a connection ends: a disconnect, a destroy, and the cleanup after an error of the engine.
#include <chrono>

#include "foundation/live_handles.h"
#include "foundation/thread.h"
#include "transport/adapter.h"
#include "transport/engine_status.h"
#include "transport/logs.h"
#include "transport/registry.h"
#include "transport/test_switches.h"

namespace qavra::transport {
namespace {

using namespace engine;
using Lock = std::unique_lock<std::mutex>;

constexpr std::chrono::milliseconds kReportTimeout{2000};

int ask_engine_to_disconnect(Connection& connection, EngineHandle handle) {
  if (test_switches::disconnect_invalid_handle()) {
    kLog.info("[pemo_disconnect] using_fake_invalid_handle_seam runtime=%p conn=%p", &connection, handle);
    return QAVRA_E_INVALID_HANDLE;
  }
  if (test_switches::fake_disconnect()) {
    kLog.info("[pemo_disconnect] using_fake_disconnect_seam runtime=%p conn=%p", &connection, handle);
    return QAVRA_E_OK;
  }
  return QaVraDisconnect(handle);
}

/// Waits until the engine's disconnected report has been passed on; from inside a callback, not at all.
void await_report(Connection& connection) {
  if (inside_callback()) return;
  Lock lock(connection.state_mutex);
  connection.disconnect_cv.wait(lock, [&] { return connection.backend_disconnected; });
  lock.unlock();
  connection.dispatch_mutex.wait_for_callbacks();
}

/// Waits a bounded time for that report. If it does not come, the connection is taken to have ended all the same, and
/// the result is false.
bool await_report_or_give_up(Connection& connection, EngineHandle handle) {
  Lock lock(connection.state_mutex);
  if (!inside_callback()) {
    connection.disconnect_cv.wait_for(lock, kReportTimeout, [&] { return connection.backend_disconnected; });
  }
  const bool reported = connection.backend_disconnected;
  connection.finish_disconnect_locked();
  lock.unlock();
  Registry::instance().remove(handle);
  return reported;
}

QavraError disconnect_done(const Connection& connection, EngineHandle handle, const char* mode) {
  kLog.info("[pemo_disconnect] done runtime=%p conn=%p mode=%s", &connection, handle, mode);
  return QAVRA_ERROR_OK;
}

QavraError survive_invalid_handle(Connection& connection, EngineHandle handle) {
  if (await_report_or_give_up(connection, handle))
    return disconnect_done(connection, handle, "invalid_handle_wait_callback");
  kLog.warn("[pemo_disconnect] invalid_handle_before_callback runtime=%p conn=%p wait_timeout_ms=%d", &connection,
            handle, static_cast<int>(kReportTimeout.count()));
  connection.notify_connection_state(QAVRA_TRANSPORT_CONN_STATE_DISCONNECTED, QAVRA_ERROR_OK);
  return disconnect_done(connection, handle, "invalid_handle_timeout");
}

QavraError close_locally(Connection& connection, EngineHandle handle) {
  const int rc = ask_engine_to_disconnect(connection, handle);
  if (rc == QAVRA_E_INVALID_HANDLE) return survive_invalid_handle(connection, handle);
  if (rc != 0) {
    kLog.error("[pemo_disconnect] failed reason=QaVraDisconnect rc=%d", rc);
    const std::lock_guard lock(connection.state_mutex);
    connection.disconnect_in_flight = connection.local_close = false;
    return qavra_transport_internal_pemo_map_status(rc);
  }
  await_report(connection);
  return disconnect_done(connection, handle, "wait_backend_disconnect");
}

void complete_remote_disconnect_cleanup(Connection& connection, EngineHandle handle, QavraError error,
                                        const char* mode) {
  // The error report has already told the owner.
  Lock lock(connection.state_mutex);
  connection.finish_disconnect_locked();
  lock.unlock();
  Registry::instance().remove(handle);
  kLog.info("[pemo_remote_disconnect_cleanup] done runtime=%p conn=%p mode=%s error=%d", &connection, handle, mode,
            error);
}

void clean_up_remote_disconnect(Connection& connection, EngineHandle handle, QavraError error) {
  const auto pin = connection.in_flight.enter();
  kLog.info("[pemo_remote_disconnect_cleanup] start runtime=%p conn=%p error=%d", &connection, handle, error);
  if (test_switches::fake_disconnect()) {
    complete_remote_disconnect_cleanup(connection, handle, error, "fake_disconnect");
  } else if (const int rc = QaVraDisconnect(handle)) {
    kLog.warn("[pemo_remote_disconnect_cleanup] QaVraDisconnect returned rc=%d runtime=%p conn=%p", rc, &connection,
              handle);
    complete_remote_disconnect_cleanup(connection, handle, error, "disconnect_returned_error");
  }
}

/// Closes the engine connection, if there is one, or leaves that to the completion that is still owed.
void close_for_destroy(Connection& connection) {
  Lock lock(connection.state_mutex);
  if (connection.connect_callback_pending) {
    connection.destroy_deferred = true;
    kLog.info("[pemo_destroy_connection] deferred reason=pending_connect_callback runtime=%p", &connection);
    return;
  }
  const EngineHandle handle = connection.engine_handle;
  const bool closing_already = connection.disconnect_in_flight;
  if (!closing_already) connection.mark_disconnected_locked(QAVRA_ERROR_OK);
  if (!handle) return;
  if (!closing_already) connection.begin_disconnect_locked(true);
  lock.unlock();

  kLog.info("[pemo_destroy_connection] wait_disconnect runtime=%p conn=%p", &connection, handle);
  if (!closing_already) QaVraDisconnect(handle);
  await_report_or_give_up(connection, handle);
  if (!inside_callback()) connection.in_flight.wait_for_others(kReportTimeout);
}

}  // namespace

QavraError disconnect(Connection& connection) {
  kLog.info("[pemo_disconnect] start runtime=%p", &connection);
  Lock lock(connection.state_mutex);
  const EngineHandle handle = connection.engine_handle;
  if (handle && connection.disconnect_in_flight) {
    lock.unlock();
    await_report(connection);
    return disconnect_done(connection, handle, "wait_existing_disconnect");
  }

  connection.mark_disconnected_locked(QAVRA_ERROR_OK);
  if (handle) connection.begin_disconnect_locked(true);
  lock.unlock();
  if (handle) return close_locally(connection, handle);

  connection.notify_connection_state(QAVRA_TRANSPORT_CONN_STATE_DISCONNECTED, QAVRA_ERROR_OK);
  return disconnect_done(connection, handle, "already_disconnected");
}

void destroy_connection(const ConnectionRef& connection) {
  kLog.info("[pemo_destroy_connection] start runtime=%p", connection.get());
  close_for_destroy(*connection);
  connection->set_callbacks({}, nullptr);
  connection->dispatch_mutex.wait_for_callbacks();
  end_live_handle<QavraTransportConn>(connection.get());
}

void start_remote_disconnect_cleanup(const ConnectionRef& connection, EngineHandle handle, QavraError error) {
  const auto clean_up = [=] { clean_up_remote_disconnect(*connection, handle, error); };
  try {
    start_thread("qavra-trp-close", clean_up).detach();
  } catch (const std::exception&) {
    clean_up();  // The engine allows it from inside its own callback, too.
  }
}

}  // namespace qavra::transport
