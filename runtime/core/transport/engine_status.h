/// The engine's results as QavraError. None of its own codes goes further up.
#pragma once

#include <qavra/error.h>

namespace qavra::transport {

QavraError qavra_transport_internal_pemo_map_status(int status);

/// For QaVraStart, where a positive result is the connection service's refusal.
QavraError qavra_transport_internal_pemo_map_start_status(int status);

/// Logs, as an error, what the connection service said when it refused the engine's last request on this thread, or
/// why it could not be asked, or why the last connection that failed on this thread did. The engine's own log may be
/// off; this line is not. Nothing when nothing failed.
void log_service_refusal(const char* event, const char* outcome = "service_failed");

/// For a send, where a positive result is a byte count, whatever code it may look like.
QavraError map_send_result(int result);

/// The error to report when the engine says that a connection has ended.
QavraError map_disconnect_error(bool local_closed, bool remote_closed, QavraError stored);

/// Whether a send may succeed a moment later: the queue is full, or the channel is not open yet.
inline bool is_retryable(QavraError status) {
  return status == QAVRA_ERROR_TRANSPORT_BUSY || status == QAVRA_ERROR_TRANSPORT_INVALID_HANDLE;
}

}  // namespace qavra::transport
