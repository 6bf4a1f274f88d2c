#include "services/diagnostics/facade_network_diagnostics.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "build_settings.h"
#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/ownership.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "services/diagnostics/network_probes.h"
#include "services/http/authority.h"

namespace qavra::diagnostics {
namespace {

namespace http = foundation::http;
using Status = QavraNetworkProbeStatus;
using Type = QavraNetworkProbeType;

constexpr Logger kLog{"facade_runtime"};
constexpr ll kBudgetMs = 8000;
constexpr int32_t kDnsTimeoutMs = 1000;
constexpr int32_t kHttpTimeoutMs = 1500;
constexpr std::chrono::milliseconds kShutdownStep{500};
/// How long a stop waits for the running probe, which may take its whole time-out to end: then the job is left to
/// end alone, so that qavra_uninit is not held up for more than about this.
constexpr ll kShutdownLimitMs = 750;
constexpr std::size_t kMaxRemoteIdSize = 127;
constexpr std::size_t kMaxEndpointSize = 255;

/// Set to give a job up at its next probe. Each job has its own, so that a start after an abandoned one cannot wake it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

/// The worker is detached, so that one still running cannot hold up the host's exit.
struct DiagnosticsScheduler {
  std::atomic<ull> next_job_number{1};

  std::mutex mutex;  // Guards the members below. Taken after the runtime lock.
  std::condition_variable job_done;
  bool started = false;
  /// The cancel flag of the job in flight, or null. A job that a stop has left to end alone keeps its flag, but is no
  /// longer in flight: it holds up no job of a later runtime.
  CancelFlag running;
};

DiagnosticsScheduler& g_scheduler = immortal<DiagnosticsScheduler>();

struct DiagnosticsJob {
  std::string diagnostic_id;
  FailedConnect failure;  // With the endpoint cut down to its origin.
};

enum class QavraNetworkProbeTargetKind { kEndpoint, kPublicPrimary, kPublicSecondary };

struct QavraNetworkDiagnosticsProbeTarget {
  Type probe_type;
  QavraNetworkProbeTargetKind target_kind;
  std::string target;
  int32_t timeout_ms;
};

const char* label(QavraNetworkDiagnosticsTrigger trigger) {
  return trigger == QAVRA_NETWORK_DIAGNOSTICS_TRIGGER_CONNECT_RETURN_FAILED ? "connect_return_failed"
                                                                            : "disconnect_before_connected";
}

const char* label(QavraNetworkProbeTargetKind kind) {
  constexpr const char* kLabels[] = {"endpoint", "public_primary", "public_secondary"};
  return kLabels[static_cast<int>(kind)];
}

const char* label(Status status) {
  constexpr const char* kLabels[] = {"ok", "timeout", "transport_failed", "invalid_response", "skipped"};
  return kLabels[static_cast<int>(status)];
}

ll milliseconds_since(std::uint64_t start_ms) { return static_cast<ll>(runtime_monotonic_time_ms() - start_ms); }

/// "scheme://host[:port]/", or empty if there is no host.
std::string endpoint_origin_url(const std::string& endpoint) {
  const std::string origin = url_origin(endpoint.find("://") == std::string::npos ? "https://" + endpoint : endpoint);
  return origin == "unknown" ? "" : (origin + '/').substr(0, kMaxEndpointSize);
}

std::string endpoint_host(const std::string& origin) {
  const std::string authority = http::trim_scheme_and_path(origin);
  return http::parse_authority(authority).value_or(http::Authority{authority}).host;
}

DiagnosticsJob build_job(FailedConnect failure) {
  failure.remote_id = failure.remote_id.substr(0, kMaxRemoteIdSize);
  failure.endpoint = endpoint_origin_url(failure.endpoint);
  return {string_printf("nd-%llu-g%llu", g_scheduler.next_job_number++, ull{failure.generation}), failure};
}

void log_trigger(const DiagnosticsJob& job, const char* status) {
  const FailedConnect& failure = job.failure;
  kLog.info(
      "[network_diagnostics_trigger] diagnostic_id=%s trigger=%s conn=%p generation=%llu remote_id=%s endpoint=%s "
      "connect_error=%d status=%s",
      job.diagnostic_id.c_str(), label(failure.trigger), failure.conn, ull{failure.generation},
      failure.remote_id.c_str(), failure.endpoint.c_str(), failure.error, status);
}

void log_skipped(const DiagnosticsJob& job, const char* reason) {
  log_trigger(job, string_printf("skipped reason=%s", reason).c_str());
}

QavraNetworkProbeResult run_probe(const QavraNetworkDiagnosticsProbeTarget& probe, ll elapsed_ms,
                                  const std::atomic<bool>& cancelled) {
  if (probe.target.empty()) return {Status::kSkipped, ProbeError::kBadInput};
  if (cancelled) return {Status::kSkipped, ProbeError::kCancelled};
  if (elapsed_ms + probe.timeout_ms > kBudgetMs) return {Status::kSkipped, ProbeError::kOverBudget};
  if (probe.probe_type == Type::kDns) return qavra_network_probe_dns(probe.target, probe.timeout_ms);

  QavraNetworkProbeResult result = qavra_network_probe_http(probe.target, probe.timeout_ms);
  // The endpoint has no page at its root; that it says so shows that it is there.
  const int status = result.http_status_code;
  if (probe.target_kind == QavraNetworkProbeTargetKind::kEndpoint &&
      (status == 401 || status == 403 || status == 404)) {
    result.status = Status::kOk;
    result.error_code = ProbeError::kNone;
  }
  return result;
}

void log_result(const DiagnosticsJob& job, const QavraNetworkDiagnosticsProbeTarget& probe,
                const QavraNetworkProbeResult& result) {
  const bool dns = probe.probe_type == Type::kDns;
  const std::string findings =
      dns ? string_printf("answer_count=%d resolved_ipv4=%s", result.answer_count, result.resolved_ipv4.c_str())
          : string_printf("http_status_code=%d", result.http_status_code);
  kLog.info(
      "[network_probe] diagnostic_id=%s probe_type=%s target_kind=%s target=%s status=%s elapsed_ms=%lld %s "
      "error_code=%d",
      job.diagnostic_id.c_str(), dns ? "dns" : "http", label(probe.target_kind), probe.target.c_str(),
      label(result.status), ll{result.elapsed_ms}, findings.c_str(), static_cast<int>(result.error_code));
}

void run_diagnostics_worker(const DiagnosticsJob& job, const std::atomic<bool>& cancelled) {
  using enum QavraNetworkProbeTargetKind;
  const std::uint64_t start_ms = runtime_monotonic_time_ms();
  const QavraNetworkDiagnosticsProbeTarget probes[] = {
      {Type::kDns, kEndpoint, endpoint_host(job.failure.endpoint), kDnsTimeoutMs},
      {Type::kDns, kPublicPrimary, build_settings::kPrimaryDnsTarget, kDnsTimeoutMs},
      {Type::kDns, kPublicSecondary, build_settings::kSecondaryDnsTarget, kDnsTimeoutMs},
      {Type::kHttp, kEndpoint, job.failure.endpoint, kHttpTimeoutMs},
      {Type::kHttp, kPublicPrimary, build_settings::kPrimaryHttpTarget, kHttpTimeoutMs},
      {Type::kHttp, kPublicSecondary, build_settings::kSecondaryHttpTarget, kHttpTimeoutMs},
  };

  bool dns_any_ok = false, http_any_ok = false;
  for (const QavraNetworkDiagnosticsProbeTarget& probe : probes) {
    const QavraNetworkProbeResult result = run_probe(probe, milliseconds_since(start_ms), cancelled);
    log_result(job, probe, result);
    (probe.probe_type == Type::kDns ? dns_any_ok : http_any_ok) |= result.status == Status::kOk;
  }
  kLog.info(
      "[network_diagnostics_summary] diagnostic_id=%s trigger=%s connect_error=%d dns_any_ok=%d http_any_ok=%d "
      "probe_count=%d total_elapsed_ms=%lld",
      job.diagnostic_id.c_str(), label(job.failure.trigger), job.failure.error, dns_any_ok, http_any_ok,
      static_cast<int>(std::size(probes)), milliseconds_since(start_ms));
}

void finish_job(const CancelFlag& job) {
  const std::lock_guard lock(g_scheduler.mutex);
  if (g_scheduler.running != job) return;  // Left behind by a stop.
  g_scheduler.running.reset();
  g_scheduler.job_done.notify_all();
}

}  // namespace

void qavra_network_diagnostics_scheduler_start() {
  const std::lock_guard lock(g_scheduler.mutex);
  g_scheduler.started = true;
}

void qavra_network_diagnostics_scheduler_stop() {
  std::unique_lock lock(g_scheduler.mutex);
  g_scheduler.started = false;
  if (g_scheduler.running) *g_scheduler.running = true;
  // The job ends at its next probe, at most one probe's time-out away. Past the limit it is left to end alone: it
  // holds nothing of the runtime.
  const std::uint64_t stop_ms = runtime_monotonic_time_ms();
  for (;;) {
    const std::uint64_t start_ms = runtime_monotonic_time_ms();
    const auto step = std::min<std::chrono::milliseconds>(
        kShutdownStep, std::chrono::milliseconds(std::max(kShutdownLimitMs - milliseconds_since(stop_ms), ll{0})));
    if (g_scheduler.job_done.wait_for(lock, step, [] { return !g_scheduler.running; })) return;
    if (milliseconds_since(stop_ms) >= kShutdownLimitMs) {
      g_scheduler.running.reset();
      kLog.warn("[network_diagnostics_shutdown] status=abandoned reason=over_budget elapsed_ms=%lld",
                milliseconds_since(stop_ms));
      return;
    }
    kLog.info("[network_diagnostics_shutdown] status=waiting reason=probe_inflight elapsed_ms=%lld",
              milliseconds_since(start_ms));
  }
}

bool qavra_network_diagnostics_error_is_triggerable(QavraError error) {
  switch (error) {
    case QAVRA_ERROR_TRANSPORT_TIMEOUT:
    case QAVRA_ERROR_TRANSPORT_CONNECTION_TIMEOUT_CLOSED:
    case QAVRA_ERROR_TRANSPORT_REMOTE_CLOSED:
    case QAVRA_ERROR_TRANSPORT_CONNECTION_OTHER_ERROR:
    case QAVRA_ERROR_TRANSPORT_SERVER_ERROR:
    case QAVRA_ERROR_TRANSPORT_BACKEND_INTERNAL_ERROR:
    case QAVRA_ERROR_TRANSPORT_UNEXPECTED_RESPONSE:
    case QAVRA_ERROR_TRANSPORT_CONNECT_INVOCATION_FAILED:
    case QAVRA_ERROR_TRANSPORT_BACKEND_UNKNOWN_STATUS:
    case QAVRA_ERROR_TRANSPORT_BACKEND_CONNECTION_OTHER_ERROR:
    case QAVRA_ERROR_TRANSPORT_BACKEND_NOT_INITIALIZED: return true;
    default: return false;
  }
}

void schedule_diagnostics(const FailedConnect& failure) {
  const DiagnosticsJob job = build_job(failure);
  if (env_string("QAVRA_NETWORK_DIAGNOSTICS") != "1") return log_skipped(job, "disabled");

  const std::lock_guard lock(g_scheduler.mutex);
  if (!g_scheduler.started) return log_skipped(job, "stopping");
  if (g_scheduler.running) return log_skipped(job, "in_flight");
  log_trigger(job, "accepted");
  try {
    CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
    start_thread("qavra-diagnose", [job, cancelled] {
      const ScopeExit done([&] { finish_job(cancelled); });
      run_diagnostics_worker(job, *cancelled);
    }).detach();
    g_scheduler.running = std::move(cancelled);
  } catch (const std::system_error&) {
    log_skipped(job, "thread_create_failed");
  }
}

void skip_diagnostics(const FailedConnect& failure, const char* reason) { log_skipped(build_job(failure), reason); }

}  // namespace qavra::diagnostics
