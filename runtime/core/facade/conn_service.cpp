// The accepting service, which turns the transport's accepted connections into the application's.
#include <qavra/connection.h>

#include "facade/conn_lifecycle.h"
#include "facade/facade_runtime_common.h"
#include "foundation/exception_barrier.h"
#include "foundation/handle_memory.h"
#include "foundation/ownership.h"
#include "foundation/text.h"

using namespace qavra;
using namespace qavra::facade;

/// The transport's stop waits for the callbacks below, so they may rely on the service unless they stop it themselves.
struct QavraConnService {
  QavraConnService(const QavraConnServiceObserver& slots, void* data) : observer(slots), user_data(data) {}

  const QavraConnServiceObserver observer;
  void* const user_data;

  std::mutex mutex;                                ///< Guards the fields below.
  QavraTransportConnService* transport = nullptr;  ///< Null until the start has succeeded.
  bool stopping = false;
};

namespace {

QavraConnService& service_of(void* user_data) { return *static_cast<QavraConnService*>(user_data); }

void on_service_started(QavraTransportConnService*, void* user_data) {
  QavraConnService& service = service_of(user_data);
  if (service.observer.on_started) service.observer.on_started(&service, service.user_data);
}

void on_service_stopped(QavraTransportConnService*, void* user_data) {
  QavraConnService& service = service_of(user_data);
  if (service.observer.on_stopped) service.observer.on_stopped(&service, service.user_data);
}

void report_error(QavraConnService& service, QavraError error, const char* message) {
  if (service.observer.on_error) service.observer.on_error(&service, error, message, service.user_data);
}

void on_service_event(QavraTransportConnService*, QavraTransportSystemEvent event, const void*, size_t,
                      void* user_data) {
  if (event == QAVRA_TRANSPORT_SYSTEM_EVENT_REDIRECT)
    report_error(service_of(user_data), QAVRA_ERROR_PERMISSION_DENIED, "access_hijacking");
}

void on_service_error(QavraTransportConnService*, QavraError error, const char* message, void* user_data) {
  report_error(service_of(user_data), map_transport_status(error), message);
}

bool is_stopping(QavraConnService& service) {
  const std::lock_guard lock(service.mutex);
  return service.stopping;
}

void on_service_connected(QavraTransportConnService*, QavraTransportConn* transport, void* user_data) {
  QavraConnService& service = service_of(user_data);
  kLog.info("[service_connected] accepted transport_conn=%p service=%p", transport, &service);
  if (is_stopping(service)) {
    kLog.warn("[service_connected] skipped reason=service_stopping transport_conn=%p service=%p", transport, &service);
    return qavra_transport_conn_destroy(transport);
  }
  const ConnRef conn = wrap_transport_conn(transport);
  if (!conn) {
    kLog.error("[service_connected] wrap_transport_conn failed transport_conn=%p service=%p", transport, &service);
    return qavra_transport_conn_destroy(transport);
  }
  kLog.info("[service_connected] wrapped accepted conn=%p transport_conn=%p", conn.get(), transport);
  if (!service.observer.on_connected) {
    kLog.warn("[service_connected] skipped reason=no_observer conn=%p", conn.get());
    return destroy_conn(conn);
  }
  kLog.info("[service_connected] dispatch observer conn=%p observer_user_data=%p", conn.get(), service.user_data);
  service.observer.on_connected(&service, conn.get(), service.user_data);
  kLog.info("[service_connected] observer returned conn=%p", conn.get());
}

QavraTransportConnServiceObserver build_transport_service_observer() {
  return {on_service_started, on_service_stopped, on_service_event, on_service_connected, on_service_error};
}

QavraError claim_service(const QavraConnServiceObserver& observer, void* user_data,
                         std::shared_ptr<QavraConnService>& out) {
  const std::lock_guard lock(g_runtime.mutex);
  if (!g_runtime.initialized) return QAVRA_ERROR_NOT_INITIALIZED;
  if (g_runtime.active_service) {
    kLog.warn("[conn_service_start] failed reason=service_already_live");
    return QAVRA_ERROR_IN_USE;
  }
  out = g_runtime.active_service = try_make_handle<QavraConnService>(observer, user_data);
  if (out) return QAVRA_ERROR_OK;
  kLog.error("[conn_service_start] failed reason=allocation_failed");
  return QAVRA_ERROR_RESOURCE_EXHAUSTED;
}

void release_service() {
  const std::lock_guard lock(g_runtime.mutex);
  g_runtime.active_service.reset();
}

QavraError start(QavraConnService& service, const QavraConnServiceOptions& options) {
  const std::string credential = std::string(options.device_id) + "," + options.secret_key;
  std::string endpoint;
  const QavraTransportConnServiceOptions transport_options{
      credential.c_str(), build_transport_runtime_options(endpoint), options.max_connections};
  const QavraTransportConnServiceObserver observer = build_transport_service_observer();
  QavraTransportConnService* transport = nullptr;
  const QavraError error = qavra_transport_conn_service_start(&transport_options, &observer, &service, &transport);

  const std::lock_guard lock(service.mutex);
  service.transport = transport;
  return map_transport_status(error);
}

QavraError stop(QavraConnService& service) {
  std::unique_lock lock(service.mutex);
  QavraTransportConnService* const transport = service.transport;
  if (!transport) return QAVRA_ERROR_INVALID_ARGUMENT;
  if (std::exchange(service.stopping, true)) return QAVRA_ERROR_TRANSPORT_BUSY;
  lock.unlock();

  kLog.info("[conn_service_stop] start service=%p transport_service=%p", &service, transport);
  if (const QavraError error = map_transport_status(qavra_transport_conn_service_stop(transport))) {
    lock.lock();
    service.stopping = false;
    return error;
  }
  release_service();
  kLog.info("[conn_service_stop] done service=%p", &service);
  return QAVRA_ERROR_OK;
}

}  // namespace

QavraError qavra_conn_service_start(const QavraConnServiceOptions* options, const QavraConnServiceObserver* observer,
                                    void* user_data, QavraConnService** out_service) {
  if (!options || !out_service || !is_non_empty(options->device_id) || !is_non_empty(options->secret_key))
    return QAVRA_ERROR_INVALID_ARGUMENT;

  std::shared_ptr<QavraConnService> service;
  if (const QavraError error = claim_service(observer ? *observer : QavraConnServiceObserver{}, user_data, service))
    return error;
  if (const QavraError error = exception_barrier([&] { return start(*service, *options); })) {
    release_service();
    return error;
  }
  *out_service = service.get();
  return QAVRA_ERROR_OK;
}

QavraError qavra_conn_service_stop(QavraConnService* service) {
  if (!service) return QAVRA_ERROR_INVALID_ARGUMENT;
  std::unique_lock lock(g_runtime.mutex);
  if (!g_runtime.initialized) return QAVRA_ERROR_NOT_INITIALIZED;
  const std::shared_ptr<QavraConnService> active = g_runtime.active_service;
  lock.unlock();
  // Only the running service is kept, so a stopped or destroyed one cannot be told from one never started.
  if (active.get() != service) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] { return stop(*active); });
}
