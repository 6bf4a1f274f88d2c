#include <qavra/logging.h>
#include <qavra/runtime.h>

#include "build_settings.h"
#include "facade/facade_runtime_common.h"
#include "facade/media/send_clock.h"
#include "facade/startup_report.h"
#include "foundation/clock.h"
#include "foundation/exception_barrier.h"
#include "foundation/logging/logging.h"
#include "foundation/text.h"
#include "services/archive/log_export.h"
#include "services/diagnostics/facade_network_diagnostics.h"
#include "services/upload/log_upload.h"

using namespace qavra;
using namespace qavra::facade;

namespace {

namespace logging = foundation::logging::internal;

/// Lets one qavra_init run at a time, since the runtime lock is not held throughout. Taken before that lock.
constinit std::mutex g_startup_mutex;

QavraError start_runtime(const QavraInitOptions& options, const StartupReport& report) {
  const std::string endpoint = is_non_empty(options.endpoint) ? options.endpoint : build_settings::kDefaultEndpoint;
  const std::string app_id = or_empty(options.app_id);
  const auto fail = [&](const char* stage, QavraError code) {
    report.log_runtime_startup_fields(options, endpoint, app_id, code);
    report.failed(stage, code);
    return code;
  };

  const std::lock_guard startup_lock(g_startup_mutex);
  if (const std::lock_guard lock(g_runtime.mutex); g_runtime.initialized) {
    report.skipped("already_initialized");
    return QAVRA_ERROR_ALREADY_INITIALIZED;
  }

  qavra_logging_set_console_enabled(options.console_log_enabled != 0);
  if (is_non_empty(options.log_root_dir)) {
    if (const QavraError error = qavra_logging_initialize(options.log_root_dir))
      return fail("logging_initialize", error);
    report.marker("logging_ready_exportable");
  }
  if (const QavraError error = map_transport_status(qavra_transport_init())) return fail("transport_init", error);
  report.build();

  const std::lock_guard lock(g_runtime.mutex);
  g_runtime.app_id = app_id;
  g_runtime.endpoint = endpoint;
  g_runtime.logging_initialized = logging::is_initialized();
  g_runtime.initialized = true;
  send_clock().restart(monotonic_time_us());
  diagnostics::qavra_network_diagnostics_scheduler_start();
  report.log_runtime_startup_fields(options, endpoint, app_id, QAVRA_ERROR_OK);
  report.done();
  return QAVRA_ERROR_OK;
}

}  // namespace

QavraError qavra_init(const QavraInitOptions* options) {
  return exception_barrier([&]() -> QavraError {
    const StartupReport report;
    if (options) return start_runtime(*options, report);
    report.failed("resolve_options", QAVRA_ERROR_INVALID_ARGUMENT);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  });
}

void qavra_uninit(void) {
  exception_barrier([] {
    const std::lock_guard lock(g_runtime.mutex);
    if (!g_runtime.initialized) return;
    if (runtime_has_live_objects_locked()) return kLog.error("[uninit] rejected reason=live_handles_exist");

    g_runtime.initialized = g_runtime.trace_enabled = g_runtime.logging_initialized = false;
    g_runtime.app_id.clear();
    g_runtime.endpoint.clear();
    g_runtime.next_conn_id = 1;
    diagnostics::qavra_network_diagnostics_scheduler_stop();
    qavra_logging_flush();
    qavra_transport_uninit();
  });
}

QavraError qavra_set_media_trace_enabled(int enabled) {
  const std::lock_guard lock(g_runtime.mutex);
  if (!g_runtime.initialized) return QAVRA_ERROR_NOT_INITIALIZED;
  g_runtime.trace_enabled = enabled != 0;
  kLog.info("[media_trace] set enabled=%d", enabled != 0);
  return QAVRA_ERROR_OK;
}

QavraError qavra_get_media_trace_enabled(int* out_enabled) {
  if (!out_enabled) return QAVRA_ERROR_INVALID_ARGUMENT;
  const std::lock_guard lock(g_runtime.mutex);
  if (!g_runtime.initialized) return QAVRA_ERROR_NOT_INITIALIZED;
  *out_enabled = g_runtime.trace_enabled;
  return QAVRA_ERROR_OK;
}

QavraError qavra_logging_initialize(const char* log_root_dir) {
  return exception_barrier([&]() -> QavraError {
    if (logging::is_initialized()) return QAVRA_ERROR_OK;
    const QavraError error = logging::initialize(log_root_dir);
    if (!error) {
      foundation::logging::raw_dump::prune_managed_dirs();
      foundation::logging::internal::remove_stale_export_stage();
      foundation::s3::remove_abandoned_packages();
    }
    return error;
  });
}
