// Starting and stopping the transport and its accepting service.
#include <qavra/transport.h>

#include <atomic>

#include "foundation/clock.h"
#include "foundation/exception_barrier.h"
#include "foundation/ownership.h"
#include "transport/adapter.h"
#include "transport/api_checks.h"
#include "transport/logs.h"

using namespace qavra;
using namespace qavra::transport;

namespace {

// Written under g_init_mutex but read without it, so is_initialized() loads it with acquire: a
// thread that sees true also sees what initialize_adapter wrote before the store.
constinit std::atomic<bool> g_initialized{false};
constinit std::mutex g_init_mutex;  // Serialises init and uninit.

// Gives OK, so a repeated init counts as done. `reason` tells the early check from the locked one
// in the first line only; the startup line says already_initialized for both.
QavraError skip_init(ull sequence, const char* reason) {
  kApiLog.info("[transport_init] skipped reason=%s", reason);
  kApiLog.info("[transport_startup] Skipped startup_sequence=%llu status=skipped reason=%s", sequence,
               "already_initialized");
  return QAVRA_ERROR_OK;
}

// Called for an attempt that got as far as initialize_adapter, whether it worked or not.
void report_startup(ull sequence, QavraError status, ull elapsed_ms) {
  kApiLog.info("[transport_startup]   | startup_sequence=%llu", sequence);
  kApiLog.info("[transport_startup]   |__ %s: %s startup_sequence=%llu", "transport_backend", "pemo", sequence);
  kApiLog.info("[transport_startup]   |__ %s: %s startup_sequence=%llu", "transport_init_stage", "transport_init",
               sequence);
  kApiLog.info("[transport_startup]   |__ %s: %d startup_sequence=%llu", "transport_result_code", status, sequence);
  if (status) {
    kApiLog.error(
        "[transport_startup] Failed startup_sequence=%llu status=failed code=%d stage=transport_init elapsed_ms=%llu",
        sequence, status, elapsed_ms);
  } else {
    kApiLog.info("[transport_startup] Done startup_sequence=%llu status=ok code=%d elapsed_ms=%llu", sequence, status,
                 elapsed_ms);
  }
}

// Marks the service as stopping under its mutex, does the waiting unlocked, then locks again to
// record the outcome. If the backend fails, the service stays active and its handle live, so the
// application can call stop again.
QavraError stop(const ServiceRef& service) {
  std::unique_lock lock(service->mutex);
  if (!service->active) {
    kApiLog.info("[service_stop] skipped reason=already_inactive service=%p", service.get());
    return QAVRA_ERROR_OK;
  }
  // The exchange sets the flag and tells whether it was set before: of two overlapping stops the
  // first goes on and the second gets BUSY.
  if (std::exchange(service->stopping, true)) {
    kApiLog.warn("[service_stop] failed reason=already_stopping service=%p", service.get());
    return QAVRA_ERROR_TRANSPORT_BUSY;
  }
  // Both steps below can take long, and a second stop must be able to lock the mutex to find out
  // that it is too late.
  lock.unlock();
  const QavraError status = stop_service(service);
  // Only after the backend has stopped: closing in_flight makes report_to_service drop events,
  // which a service that stays active still has to receive.
  if (!status) service->in_flight.close_and_wait();
  lock.lock();

  service->stopping = false;
  if (status) {
    kApiLog.error("[service_stop] failed reason=backend_stop_keep_active status=%d", status);
    return status;
  }
  service->active = false;
  // From here on a stop with the same pointer finds no live handle and gets ALREADY_DESTROYED. The
  // object itself lasts at least until the caller's reference goes.
  end_live_handle(service.get());
  kApiLog.info("[service_stop] done service=%p", service.get());
  return QAVRA_ERROR_OK;
}

}  // namespace

bool qavra::transport::is_initialized() { return g_initialized.load(std::memory_order_acquire); }

QavraError qavra_transport_init(void) {
  static std::atomic<ull> last_sequence{0};
  // Counted before the check, so skipped calls use up numbers too: the first init is 1, a repeated
  // one 2.
  const ull sequence = ++last_sequence;
  const std::uint64_t start_ms = runtime_monotonic_time_ms();
  if (is_initialized()) return skip_init(sequence, "already_initialized");

  const std::lock_guard lock(g_init_mutex);
  // Asked again because another thread may have finished its init while this one waited for the
  // mutex; without this the adapter would be initialised twice.
  if (is_initialized()) return skip_init(sequence, "already_initialized_after_lock");
  kApiLog.info("[transport_init] start");
  const QavraError status = exception_barrier(initialize_adapter);
  if (status) {
    kApiLog.error("[transport_init] failed status=%d", status);
  } else {
    g_initialized = true;
    kApiLog.info("[transport_init] done");
  }
  report_startup(sequence, status, runtime_monotonic_time_ms() - start_ms);
  return status;
}

void qavra_transport_uninit(void) {
  if (!is_initialized()) return kApiLog.info("[transport_uninit] skipped reason=not_initialized");
  const std::lock_guard lock(g_init_mutex);
  if (!is_initialized()) return kApiLog.info("[transport_uninit] skipped reason=already_uninitialized_after_lock");
  kApiLog.info("[transport_uninit] start");
  exception_barrier(uninitialize_adapter);
  // Cleared whatever the barrier returned, so that a later init runs initialize_adapter again.
  g_initialized = false;
  kApiLog.info("[transport_uninit] done");
}

// Writes *out_service only after the backend has started; each error return leaves it as it was.
QavraError qavra_transport_conn_service_start(const QavraTransportConnServiceOptions* options,
                                              const QavraTransportConnServiceObserver* observer, void* user_data,
                                              QavraTransportConnService** out_service) {
  kApiLog.info("[service_start] start options=%p out_service=%p", options, out_service);
  // The order matters: options is tested for null before its fields are read.
  const bool valid = out_service && options && is_non_empty(options->device_credential) && is_valid(options->runtime);
  if (const QavraError error = check_call("service_start", valid)) return error;

  // A missing observer is replaced by one whose slots are all null, so the callbacks need to test
  // single slots only.
  const ServiceRef service =
      try_make_handle<QavraTransportConnService>(observer ? *observer : QavraTransportConnServiceObserver{}, user_data);
  if (!service) {
    kApiLog.error("[service_start] failed reason=alloc_runtime");
    return QAVRA_ERROR_TRANSPORT_RESOURCE_EXHAUSTED;
  }
  // The handle is made live before the backend starts, so that one given out by a callback during
  // start_service can already be looked up.
  const QavraError added = exception_barrier(
      [&] {
        add_live_handle(service.get(), service);
        return QAVRA_ERROR_OK;
      },
      QAVRA_ERROR_TRANSPORT_RESOURCE_EXHAUSTED);
  if (added) return added;
  if (const QavraError status = exception_barrier([&] { return start_service(*options, service); })) {
    kApiLog.error("[service_start] failed reason=backend_start status=%d", status);
    // Reports that began during the failed start may still be using the service, so they are
    // waited for before its handle ends.
    service->in_flight.close_and_wait();
    end_live_handle(service.get());
    return status;
  }
  *out_service = service.get();
  kApiLog.info("[service_start] done service=%p", service.get());
  return QAVRA_ERROR_OK;
}

QavraError qavra_transport_conn_service_stop(QavraTransportConnService* service) {
  kApiLog.info("[service_stop] start service=%p", service);
  if (const QavraError error = check_call("service_stop", service)) return error;
  // The pointer is only a key for the lookup here. The reference it gives keeps the service alive
  // through stop(), which ends the handle.
  ServiceRef live = live_handle(service);
  if (!live) {
    kApiLog.error("[service_stop] failed reason=service_stopped service=%p", service);
    return QAVRA_ERROR_ALREADY_DESTROYED;
  }
  return exception_barrier([&] { return stop(std::move(live)); });
}
