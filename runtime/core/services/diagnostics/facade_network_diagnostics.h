/// After a connect has failed, finds out in the background whether the endpoint and two public sites can be reached,
/// and logs that. One job runs at a time; a trigger that comes meanwhile is skipped.
#pragma once

#include <qavra/error.h>

#include <string>

namespace qavra::diagnostics {

enum QavraNetworkDiagnosticsTrigger {
  QAVRA_NETWORK_DIAGNOSTICS_TRIGGER_CONNECT_RETURN_FAILED = 0,
  QAVRA_NETWORK_DIAGNOSTICS_TRIGGER_DISCONNECT_BEFORE_CONNECTED = 1,
};

/// What is known of one failed attempt.
struct FailedConnect {
  const void* conn;  ///< For the log only.
  QavraNetworkDiagnosticsTrigger trigger;
  QavraError error;
  std::uint64_t generation;
  std::string remote_id;
  std::string endpoint;
};

void qavra_network_diagnostics_scheduler_start();

/// Cancels the running job at its next probe, and waits for it.
void qavra_network_diagnostics_scheduler_stop();

/// Whether the network may be to blame for an error.
bool qavra_network_diagnostics_error_is_triggerable(QavraError error);

/// Starts a job, or logs why not.
void schedule_diagnostics(const FailedConnect& failure);
void skip_diagnostics(const FailedConnect& failure, const char* reason);

}  // namespace qavra::diagnostics
