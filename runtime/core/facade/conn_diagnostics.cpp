/*
 * Decides whether a failed attempt deserves network diagnostics, and gathers what they need. The
 * facts are copied and the attempt is marked under the connection's state mutex. The endpoint is
 * added later under the runtime mutex, so the two are not held together here.
 */
#include "facade/conn_diagnostics.h"

#include <utility>

#include "facade/facade_runtime_common.h"

namespace qavra::facade {
namespace {

using namespace diagnostics;

// Attempts number the failures, and transport_generation stands in when connect was never called.
// With 2 attempts and transport generation 5, the result is 2.
FailedConnect snapshot_locked(const QavraConn& conn, QavraNetworkDiagnosticsTrigger trigger, QavraError error) {
  return {
      .conn = &conn,
      .trigger = trigger,
      .error = error,
      .generation = conn.connect_attempts != 0 ? conn.connect_attempts : conn.transport_generation,
      .remote_id = conn.pending.remote_id.empty() ? conn.cached.remote_id : conn.pending.remote_id,
  };
}

/// False if this generation has been diagnosed already.
bool qavra_network_diagnostics_mark_generation_locked(QavraConn& conn, std::uint64_t generation) {
  // The old value is compared after the new one is stored. Generations 1, 1, 2 give true, false,
  // true, as an empty optional differs from any number.
  return std::exchange(conn.diagnosed_generation, generation) != generation;
}

FailedConnect with_endpoint(FailedConnect failure) {
  const std::lock_guard lock(g_runtime.mutex);
  failure.endpoint = g_runtime.endpoint;
  return failure;
}

}  // namespace

void qavra_network_diagnostics_submit_for_conn(QavraConn& conn, QavraError error) {
  if (!qavra_network_diagnostics_error_is_triggerable(error)) return;
  std::unique_lock lock(conn.state_mutex);
  const FailedConnect failure = snapshot_locked(conn, QAVRA_NETWORK_DIAGNOSTICS_TRIGGER_CONNECT_RETURN_FAILED, error);
  const bool first = qavra_network_diagnostics_mark_generation_locked(conn, failure.generation);
  lock.unlock();
  if (!first) return skip_diagnostics(with_endpoint(failure), "duplicate_generation");
  qavra_network_diagnostics_submit_snapshot(failure);
}

std::optional<FailedConnect> note_disconnect_for_diagnostics_locked(QavraConn& conn, QavraError error) {
  // Once the attempt has connected, its end is not a failed connect.
  if (conn.metrics.connected || !qavra_network_diagnostics_error_is_triggerable(error)) return std::nullopt;
  FailedConnect failure = snapshot_locked(conn, QAVRA_NETWORK_DIAGNOSTICS_TRIGGER_DISCONNECT_BEFORE_CONNECTED, error);
  // Marking happens here, before submission, so a connect call failing for the same attempt is
  // then skipped as a duplicate.
  if (!qavra_network_diagnostics_mark_generation_locked(conn, failure.generation)) return std::nullopt;
  return failure;
}

void qavra_network_diagnostics_submit_snapshot(FailedConnect failure) {
  schedule_diagnostics(with_endpoint(std::move(failure)));
}

}  // namespace qavra::facade
