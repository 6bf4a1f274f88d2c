/// Starts the network diagnostics for a connection's failed attempt, at most once per attempt.
#pragma once

#include <optional>

#include "facade/conn.h"
#include "services/diagnostics/facade_network_diagnostics.h"

namespace qavra::facade {

/// For a connect call that has failed.
void qavra_network_diagnostics_submit_for_conn(QavraConn& conn, QavraError error);

/// For a connection that is about to end: what to submit once the state mutex is released, if anything.
std::optional<diagnostics::FailedConnect> note_disconnect_for_diagnostics_locked(QavraConn& conn, QavraError error);
void qavra_network_diagnostics_submit_snapshot(diagnostics::FailedConnect failure);

}  // namespace qavra::facade
