#include "facade/startup_report.h"

#include <atomic>

#include "facade/facade_runtime_common.h"
#include "foundation/build_info.h"
#include "foundation/clock.h"
#include "foundation/environment_summary.h"
#include "foundation/logging/logging.h"
#include "foundation/text.h"

namespace qavra::facade {
namespace {

namespace logging = foundation::logging::internal;
namespace startup = foundation::startup;

struct StartupEndpointInfo {
  std::string endpoint_mode;
  std::string endpoint_origin;
};

ull next_runtime_startup_sequence() {
  static std::atomic<ull> sequence{0};
  return ++sequence;
}

const char* sink_names(bool console, bool file) {
  if (console) return file ? "console,file" : "console";
  return file ? "file" : "none";
}

}  // namespace

StartupReport::StartupReport() : sequence_(next_runtime_startup_sequence()), start_ms_(runtime_monotonic_time_ms()) {}

void StartupReport::skipped(const char* reason) const {
  kLog.warn("[runtime_startup] Skipped startup_sequence=%llu status=skipped reason=%s", sequence_, reason);
}

void StartupReport::marker(const char* name) const {
  kLog.info("[runtime_startup] Marker startup_sequence=%llu marker=%s status=%s code=%d", sequence_, name, "ok",
            QAVRA_ERROR_OK);
}

void StartupReport::build() const {
  kLog.info(
      "[runtime_build] semver_base=%s semver_effective=%s commit_hash=%s commit_count=%d build_branch=%s "
      "build_time_utc=%s version_string=%s",
      kBuildInfo.semver_base, kBuildInfo.semver_effective, kBuildInfo.commit_hash, kBuildInfo.commit_count,
      kBuildInfo.build_branch, kBuildInfo.build_time_utc, kBuildInfo.version_string);
}

void StartupReport::log_runtime_startup_fields(const QavraInitOptions& options, const std::string& endpoint,
                                               const std::string& app_id, QavraError init_result_code) const {
  const startup::EnvironmentSummary environment = startup::collect_environment_summary();
  const StartupEndpointInfo endpoint_info{is_non_empty(options.endpoint) ? "custom" : "default", url_origin(endpoint)};
  std::string logging_dir;
  const bool logging_initialized = logging::get_logging_dir(&logging_dir) == QAVRA_ERROR_OK;
  const bool has_root = is_non_empty(options.log_root_dir);
  const bool to_file = logging_initialized && has_root;
  const bool to_console = options.console_log_enabled != 0;

  kLog.info("[runtime_startup]   | startup_sequence=%llu", sequence_);
  field("product", "QaVRA Runtime");
  field("native_version", kBuildInfo.version_string);
  field("runtime_build_id", "unknown");
  field("commit_hash", kBuildInfo.commit_hash);
  field("build_branch", kBuildInfo.build_branch);
  field("build_time_utc", kBuildInfo.build_time_utc);
  field("build_type", kBuildType);
  field("target_abi", environment.target_abi);
  field("runtime_platform", environment.runtime_platform);
  field("os_summary", environment.os_summary);
  field("arch", environment.arch);
  field("process_id", std::to_string(environment.process_id));
  if (environment.process_name != "unknown") field("process_name", environment.process_name);
  field("logging_initialized", bool_text(logging_initialized));
  field("log_root_source", has_root ? "provided" : "absent");
  field("log_root_dir", or_empty(options.log_root_dir));
  field("logging_dir", logging_dir);
  field("logging_sink", sink_names(to_console, to_file));
  field("log_dir_writable", to_file ? "true" : "unknown");
  field("platform_log_adapter_installed", bool_text(false));
  field("console_log_enabled", bool_text(to_console));
  field("endpoint_mode", endpoint_info.endpoint_mode);
  field("endpoint_origin", endpoint_info.endpoint_origin);
  field("app_id_present", bool_text(!app_id.empty()));
  field("app_id_length", std::to_string(app_id.size()));
  field("runtime_state_before", "uninitialized");
  field("init_result_code", std::to_string(init_result_code));
}

void StartupReport::failed(const char* stage, QavraError code) const {
  kLog.error("[runtime_startup] Failed startup_sequence=%llu status=failed code=%d stage=%s elapsed_ms=%llu", sequence_,
             code, stage, elapsed_ms());
}

void StartupReport::done() const {
  kLog.info("[runtime_startup] Done startup_sequence=%llu status=ok code=%d elapsed_ms=%llu", sequence_, QAVRA_ERROR_OK,
            elapsed_ms());
}

void StartupReport::field(const char* name, const std::string& value) const {
  kLog.info("[runtime_startup]   |__ %s: %s startup_sequence=%llu", name, startup::bounded_startup_value(value).c_str(),
            sequence_);
}

ull StartupReport::elapsed_ms() const { return runtime_monotonic_time_ms() - start_ms_; }

}  // namespace qavra::facade
