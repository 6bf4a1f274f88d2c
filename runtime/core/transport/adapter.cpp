#include "transport/adapter.h"

#include <atomic>

#include "foundation/clock.h"
#include "foundation/ownership.h"
#include "transport/engine_options.h"
#include "transport/engine_status.h"
#include "transport/logs.h"
#include "transport/registry.h"
#include "transport/test_switches.h"
#include "transport/transport_pemo_runtime_callbacks.h"

namespace qavra::transport {
namespace {

using namespace engine;

constexpr int kMaxSendBuffer = 512 * 1024;

constinit std::atomic<bool> pemo_initialized{false};
constinit std::atomic<bool> pemo_started{false};

/// Makes concurrent connects start the engine once. No callback runs under it. A device start needs no such lock:
/// only the active service makes one.
constinit std::mutex client_start_mutex;
thread_local bool in_client_start = false;

int start_up_engine(int log_level) {
  // From the first line on, the engine's lines go to the log, and to the console only while it is on.
  QaVraLogSetCallback(transport_pemo_runtime_internal::pemo_log_callback, nullptr);
  QaVraLogSetLevel(log_level);
  kLog.info("QaVraLogSetLevel set to %d", log_level);

  kLog.info("QaVraSetOption max_send_buffer begin value=%u", kMaxSendBuffer);
  const int rc = QaVraSetOption(QAVRA_OPT_MAX_SEND_BUFFER, &kMaxSendBuffer, sizeof kMaxSendBuffer);
  kLog.info("QaVraSetOption max_send_buffer done rc=%d", rc);
  return rc != 0 ? rc : QaVraInit();
}

void report_startup(ull sequence, int log_level, int rc, QavraError status) {
  const auto field = [sequence](const char* name, int value) {
    kLog.info("[pemo_startup]   |__ %s: %d startup_sequence=%llu", name, value, sequence);
  };
  kLog.info("[pemo_startup]   | startup_sequence=%llu", sequence);
  kLog.info("[pemo_startup]   |__ %s: %s startup_sequence=%llu", "pemo_init_stage", "pemo_init", sequence);
  field("pemo_default_log_level", kDefaultEngineLogLevel);
  field("pemo_log_level", log_level);
  field("pemo_option_max_send_buffer", kMaxSendBuffer);
  field("pemo_raw_result_code", rc);
  field("pemo_mapped_error_code", status);
  field("pemo_result_code", status);
}

/// A null credential asks for the client side only. A device is started even on a running engine, which so far only
/// knows how to call out.
QavraError ensure_pemo_started(const char* credential) {
  const bool client_only = credential == nullptr;
  kLog.info("[ensure_pemo_started] start client_only=%d started=%d", client_only, pemo_started.load());
  if (client_only && pemo_started) {
    kLog.info("[ensure_pemo_started] done reason=already_started");
    return QAVRA_ERROR_OK;
  }

  QaVraLogSetCallback(transport_pemo_runtime_internal::pemo_log_callback, nullptr);
  if (const int rc = QaVraStart(credential, &transport_pemo_runtime_internal::kEngineCallbacks)) {
    const QavraError status = qavra_transport_internal_pemo_map_start_status(rc);
    log_service_refusal("ensure_pemo_started");
    kLog.error("[ensure_pemo_started] failed rc=%d mapped=%d client_only=%d", rc, status, client_only);
    return status;
  }
  pemo_started = true;

  static std::atomic_flag version_logged;
  if (!version_logged.test_and_set()) kLog.info("pemo sdk version: %s", QaVraGetVersion());
  kLog.info("[ensure_pemo_started] done client_only=%d", client_only);
  return QAVRA_ERROR_OK;
}

}  // namespace

QavraError initialize_adapter() {
  static ull last_sequence = 0;
  const ull sequence = ++last_sequence;
  const std::uint64_t start_ms = runtime_monotonic_time_ms();
  const auto elapsed_ms = [start_ms] { return ull{runtime_monotonic_time_ms() - start_ms}; };

  if (pemo_initialized) {
    kLog.info("[pemo_init_runtime] skipped reason=already_initialized startup_sequence=%llu", sequence);
  } else {
    kLog.info("QaVraInit begin");
    const int log_level = engine_log_level();
    const int rc = start_up_engine(log_level);
    if (const QavraError status = qavra_transport_internal_pemo_map_status(rc)) {
      report_startup(sequence, log_level, rc, status);
      kLog.error("[pemo_startup] Failed startup_sequence=%llu status=failed code=%d stage=pemo_init elapsed_ms=%llu",
                 sequence, status, elapsed_ms());
      return status;
    }
    pemo_initialized = true;
    kLog.info("QaVraInit done rc=%d", rc);
    report_startup(sequence, log_level, rc, QAVRA_ERROR_OK);
  }
  kLog.info("[pemo_startup] Done startup_sequence=%llu status=ok code=%d elapsed_ms=%llu", sequence, QAVRA_ERROR_OK,
            elapsed_ms());
  return QAVRA_ERROR_OK;
}

void uninitialize_adapter() {
  Registry::instance().forget_all();
  kLog.warn(
      "[pemo_uninit_runtime] skipped_upstream_uninit reason=upstream_crash_risk pemo_initialized=%d pemo_started=%d",
      pemo_initialized.load(), pemo_started.load());
}

QavraError ensure_client_started() {
  const std::lock_guard lock(client_start_mutex);
  in_client_start = true;
  const ScopeExit done([] { in_client_start = false; });
  return ensure_pemo_started(nullptr);
}

bool starting_client_only() { return in_client_start; }

QavraError start_service(const QavraTransportConnServiceOptions& options, const ServiceRef& service) {
  kLog.info("[pemo_service_start] start runtime=%p max_connections=%u", service.get(), options.max_connections);

  // Active from the first, because the started report comes from inside the engine's start.
  if (!Registry::instance().activate(service)) {
    kLog.error("[pemo_service_start] failed reason=service_already_active");
    return QAVRA_ERROR_IN_USE;
  }
  ScopeExit deactivate([&] { Registry::instance().deactivate(service); });

  if (const QavraError status = qavra_transport_internal_pemo_apply_runtime_options(
          &options.runtime, options.max_connections, QAVRA_TRANSPORT_CONNECT_CACHE_UNCHANGED)) {
    kLog.error("[pemo_service_start] failed reason=apply_runtime_options status=%d", status);
    return status;
  }
  if (test_switches::fake_service_start()) {
    kLog.info("[pemo_service_start] done mode=fake");
  } else if (const QavraError status = ensure_pemo_started(options.device_credential)) {
    kLog.error("[pemo_service_start] failed reason=ensure_pemo_started status=%d", status);
    return status;
  } else {
    kLog.info("[pemo_service_start] done");
  }
  deactivate.dismiss();
  return QAVRA_ERROR_OK;
}

QavraError stop_service(const ServiceRef& service) {
  const ServiceRef active = Registry::instance().active_service();
  kLog.info("[pemo_service_stop] start service=%p runtime=%p", service.get(), active.get());
  if (test_switches::fake_service_stop_error()) {
    kLog.error("[pemo_service_stop] failed reason=fake_service_stop_error");
    return QAVRA_ERROR_TRANSPORT_BACKEND_INTERNAL_ERROR;
  }

  // A service from before an uninit must not close the listener of its successor.
  const bool replaced = active && active != service;
  if (pemo_started && !replaced) {
    if (const int rc = QaVraStop()) {
      kLog.error("[pemo_service_stop] failed reason=QaVraStop rc=%d", rc);
      return qavra_transport_internal_pemo_map_status(rc);
    }
    pemo_started = false;
  }
  Registry::instance().deactivate(service);
  kLog.info("[pemo_service_stop] done service=%p", service.get());
  return QAVRA_ERROR_OK;
}

QavraError set_user_data(Connection& connection, void* user_data) {
  kLog.info("[pemo_set_user_data] start runtime=%p user_data=%p", &connection, user_data);
  const std::lock_guard lock(connection.state_mutex);
  connection.app_user_data = user_data;
  if (const int rc = connection.engine_handle ? QaVraConnSetUserData(connection.engine_handle, user_data) : 0) {
    kLog.error("[pemo_set_user_data] failed reason=QaVraConnSetUserData rc=%d", rc);
    return qavra_transport_internal_pemo_map_status(rc);
  }
  kLog.info("[pemo_set_user_data] done runtime=%p", &connection);
  return QAVRA_ERROR_OK;
}

void* get_user_data(Connection& connection) {
  const std::lock_guard lock(connection.state_mutex);
  if (connection.engine_handle) connection.app_user_data = QaVraConnGetUserData(connection.engine_handle);
  kLog.info("[pemo_get_user_data] %s runtime=%p user_data=%p", connection.engine_handle ? "conn-bound" : "cached",
            &connection, connection.app_user_data);
  return connection.app_user_data;
}

std::size_t get_send_buffer_used(Connection& connection) {
  const std::lock_guard lock(connection.state_mutex);
  if (connection.engine_handle) connection.send_buffer_used = QaVraGetSendBufferUsed(connection.engine_handle);
  kLog.info("[pemo_get_send_buffer_used] %s runtime=%p bytes=%zu", connection.engine_handle ? "backend" : "cached",
            &connection, connection.send_buffer_used);
  return connection.send_buffer_used;
}

}  // namespace qavra::transport
