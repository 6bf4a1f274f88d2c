// An outgoing connection: the attempt from the cache, the one fallback to the token, and the engine's completion.
#include <chrono>

#include "foundation/thread.h"
#include "transport/adapter.h"
#include "transport/engine_options.h"
#include "transport/engine_status.h"
#include "transport/logs.h"
#include "transport/registry.h"
#include "transport/test_switches.h"

namespace qavra::transport {
namespace {

using namespace engine;
using namespace std::chrono_literals;
using test_switches::FakeConnect;

/// One attempt. The engine holds it from a successful QaVraConnect until the completion.
struct ConnectContext {
  ConnectionRef connection;
  bool cached;
};

int invoke_connect(const ConnectionRef& connection, bool cached);

void begin_attempt_locked(Connection& connection) {
  connection.state = QAVRA_TRANSPORT_CONN_STATE_CONNECTING;
  connection.error = QAVRA_ERROR_OK;
  connection.connect_callback_delivered = false;
  connection.connect_callback_pending = true;
}

void end_attempt_locked(Connection& connection, QavraError error) {
  connection.connect_callback_pending = false;
  connection.mark_disconnected_locked(error);
}

/// Whether a disconnect or a destroy has come since the attempt began.
bool is_abandoned_locked(const Connection& connection) {
  return connection.destroy_deferred || connection.state != QAVRA_TRANSPORT_CONN_STATE_CONNECTING;
}

/// Gives the error with which the connection failed, if it has.
QavraError adopt_handle_locked(const ConnectionRef& connection, EngineHandle handle) {
  if (connection->app_user_data) {
    const int rc = QaVraConnSetUserData(handle, connection->app_user_data);
    if (const QavraError error = qavra_transport_internal_pemo_map_status(rc)) return error;
  }
  Registry::instance().add(handle, connection);
  connection->engine_handle = handle;
  connection->send_buffer_used = QaVraGetSendBufferUsed(handle);
  connection->state = QAVRA_TRANSPORT_CONN_STATE_CONNECTED;
  connection->connect_callback_pending = false;
  return QAVRA_ERROR_OK;
}

/// Ends the attempt with its handle, or with `error`, and reports which. A handle that nobody wants is closed.
void finish_attempt(const ConnectContext& context, EngineHandle handle, QavraError error) {
  Connection& connection = *context.connection;
  // The turn is taken before the state changes, so that no later state can be reported before this one.
  std::unique_lock turn(connection.dispatch_mutex);
  std::unique_lock lock(connection.state_mutex);
  connection.connect_callback_delivered = true;

  const bool abandoned = is_abandoned_locked(connection);
  if (abandoned) {
    connection.connect_callback_pending = false;
    if (connection.destroy_deferred) kLog.info("[pemo_connect_callback] deferred_destroy runtime=%p", &connection);
  } else {
    if (!error) error = adopt_handle_locked(context.connection, handle);
    if (error) end_attempt_locked(connection, error);
  }
  const QavraTransportConnState state = connection.state;
  lock.unlock();

  if (!abandoned) connection.notify_connection_state(state, error);
  turn.unlock();
  if (!abandoned && !error) {
    kLog.info("[pemo_connect_callback] done runtime=%p conn=%p cached=%d", &connection, handle, context.cached);
  } else if (handle) {
    QaVraDisconnect(handle);
  }
}

bool claim_fallback(Connection& connection) {
  const std::lock_guard lock(connection.state_mutex);
  return !is_abandoned_locked(connection) && !std::exchange(connection.explicit_fallback_used, true);
}

void complete_connect(const ConnectContext& context, int code, EngineHandle handle) {
  Connection& connection = *context.connection;
  kLog.info("[pemo_connect_callback] start runtime=%p error=%d conn=%p cached=%d", &connection, code, handle,
            context.cached);
  if (code == 0 && handle) return finish_attempt(context, handle, QAVRA_ERROR_OK);

  if (context.cached && code == QAVRA_E_CACHE_EXPIRED && claim_fallback(connection)) {
    kLog.info("[pemo_connect_callback] cache_expired_fallback runtime=%p remote_id=%s", &connection,
              connection.remote_id.c_str());
    code = invoke_connect(context.connection, false);
    if (code == 0) return;
  }
  const QavraError error = qavra_transport_internal_pemo_map_status(code != 0 ? code : QAVRA_E_INVALID_HANDLE);
  log_service_refusal("pemo_connect_callback", "failed");
  kLog.warn("[pemo_connect_callback] failed error=%d mapped=%d runtime=%p cached=%d", code, error, &connection,
            context.cached);
  finish_attempt(context, handle, error);
}

void pemo_connect_callback(int code, EngineHandle handle, void* opaque) {
  const std::unique_ptr<ConnectContext> context(static_cast<ConnectContext*>(opaque));
  if (!context) return kLog.error("[pemo_connect_callback] failed reason=context_null");
  exception_barrier([&] { complete_connect(*context, code, handle); });
}

void complete_on_test_thread(const ConnectContext& context, int code, std::chrono::milliseconds delay) {
  start_thread("qavra-trp-test", [=] {
    std::this_thread::sleep_for(delay);
    complete_connect(context, code, nullptr);
  }).detach();
}

void wait_for_completion(Connection& connection) {
  for (auto waited = 0ms; waited < 2s; waited += 1ms) {
    if (const std::lock_guard lock(connection.state_mutex); connection.connect_callback_delivered) return;
    std::this_thread::sleep_for(1ms);
  }
}

/// The test modes that stand in for QaVraConnect and drive the completion themselves.
std::optional<int> fake_engine_connect(const ConnectContext& context) {
  switch (test_switches::fake_connect()) {
    case FakeConnect::kCallbackAfterReturnError:
      complete_on_test_thread(context, QAVRA_E_SERVER_ERROR, 1ms);
      return QAVRA_E_OK;
    case FakeConnect::kCallbackBeforeReturnTokenExpired:
      complete_connect(context, kServiceTokenExpired, nullptr);
      return QAVRA_E_SERVER_ERROR;
    case FakeConnect::kCallbackParallelTokenExpired:
      complete_on_test_thread(context, kServiceTokenExpired, 0ms);
      wait_for_completion(*context.connection);
      return QAVRA_E_SERVER_ERROR;
    default: return std::nullopt;
  }
}

int invoke_connect(const ConnectionRef& connection, bool cached) {
  const char* remote_id = connection->remote_id.c_str();
  std::unique_ptr<ConnectContext> context(new (std::nothrow) ConnectContext{connection, cached});
  if (!context) {
    kLog.error("[pemo_connect] failed reason=alloc_context remote_id=%s cached=%d", remote_id, cached);
    return QAVRA_E_LACK_OF_RESOURCE;
  }
  kLog.info("[pemo_connect] invoke remote_id=%s cached=%d explicit_token=%d", remote_id, cached, !cached);
  if (const auto rc = fake_engine_connect(*context)) return *rc;

  const int rc =
      QaVraConnect(remote_id, cached ? nullptr : connection->token.c_str(), pemo_connect_callback, context.get());
  if (rc == 0) (void)context.release();
  if (rc != 0) log_service_refusal("pemo_connect");
  return rc;
}

/// The test modes that end a connect before the engine is involved.
std::optional<QavraError> fake_outcome(Connection& connection, FakeConnect mode) {
  if (mode == FakeConnect::kReturnServerError) {
    kLog.error("[pemo_connect] failed mode=fake_server_error");
    return QAVRA_ERROR_TRANSPORT_SERVER_ERROR;
  }
  if (mode == FakeConnect::kConnected) {
    const std::lock_guard lock(connection.state_mutex);
    connection.state = QAVRA_TRANSPORT_CONN_STATE_CONNECTED;
    connection.fake_connected = true;
    connection.connect_callback_pending = false;
  } else if (mode != FakeConnect::kStayPending) {
    return std::nullopt;
  }
  kLog.info("[pemo_connect] done mode=fake mode_code=%d", static_cast<int>(mode));
  return QAVRA_ERROR_OK;
}

QavraError fall_back_to_token(const ConnectionRef& connection) {
  const char* remote_id = connection->remote_id.c_str();
  const int rc = invoke_connect(connection, false);
  if (rc == 0) {
    kLog.info("[pemo_connect] explicit_fallback_started remote_id=%s", remote_id);
    return QAVRA_ERROR_OK;
  }
  const QavraError mapped = qavra_transport_internal_pemo_map_status(rc);
  kLog.error("[pemo_connect] explicit_fallback_failed rc=%d mapped=%d remote_id=%s", rc, mapped, remote_id);
  return mapped;
}

QavraError recover_from_refusal(const ConnectionRef& connection, int rc) {
  const QavraError mapped = qavra_transport_internal_pemo_map_status(rc);
  std::unique_lock lock(connection->state_mutex);
  const bool delivered = connection->connect_callback_delivered;
  const QavraError resolved = delivered && connection->error ? connection->error : mapped;
  lock.unlock();

  kLog.warn("[pemo_connect] attempt_failed rc=%d mapped=%d resolved=%d callback_delivered=%d cached=%d remote_id=%s",
            rc, mapped, resolved, delivered, connection->cached_first, connection->remote_id.c_str());
  const bool cache_missed = connection->cached_first && rc == QAVRA_E_CACHE_EXPIRED;
  return cache_missed && claim_fallback(*connection) ? fall_back_to_token(connection) : resolved;
}

QavraError start_connecting(const QavraTransportConnectOptions& options, const ConnectionRef& connection) {
  if (const QavraError status =
          qavra_transport_internal_pemo_apply_runtime_options(&options.runtime, 0, options.connect_cache)) {
    kLog.error("[pemo_connect] failed reason=apply_runtime_options status=%d", status);
    return status;
  }
  connection->cached_first = options.cached_first != 0;
  connection->remote_id = options.remote_id;
  connection->token = options.token;

  const FakeConnect mode = test_switches::fake_connect();
  if (const auto outcome = fake_outcome(*connection, mode)) return *outcome;
  if (const QavraError status =
          mode == FakeConnect::kCallbackAfterReturnError ? QAVRA_ERROR_OK : ensure_client_started()) {
    kLog.error("[pemo_connect] failed reason=ensure_pemo_started status=%d", status);
    return status;
  }

  if (const int rc = invoke_connect(connection, connection->cached_first)) return recover_from_refusal(connection, rc);
  kLog.info("[pemo_connect] done pending_callback=1 runtime=%p cached_first=%d", connection.get(),
            connection->cached_first);
  return QAVRA_ERROR_OK;
}

}  // namespace

QavraError connect(const QavraTransportConnectOptions& options, const ConnectionRef& connection) {
  kLog.info("[pemo_connect] start runtime=%p remote_id=%s", connection.get(), options.remote_id);
  std::unique_lock lock(connection->state_mutex);
  begin_attempt_locked(*connection);
  lock.unlock();

  const QavraError status = exception_barrier([&] { return start_connecting(options, connection); },
                                              QAVRA_ERROR_TRANSPORT_RESOURCE_EXHAUSTED);
  lock.lock();
  if (status && !connection->connect_callback_delivered) end_attempt_locked(*connection, status);
  return status;
}

QavraError resolve_connect_failure(Connection& connection, QavraError status) {
  const std::lock_guard lock(connection.state_mutex);
  if (!connection.connect_callback_delivered || !connection.error) return status;
  kLog.info("[pemo_connect] resolve_connect_failure override=%d original=%d runtime=%p", connection.error, status,
            &connection);
  return connection.error;
}

}  // namespace qavra::transport
