/// Binding inputs and outputs to the streams of connections, and the send gates that go with it.
#pragma once

#include <qavra/error.h>

#include "facade/conn.h"

namespace qavra::facade {

// The exported calls. `name` is that of the object's kind, for the log; the pointers may be null.
QavraError attach_input(const char* name, Input* input, QavraConn* conn, uint8_t stream_id);
QavraError detach_input(const char* name, Input* input, QavraConn* conn);
QavraError attach_output(const char* name, Output* output, QavraConn* conn, uint8_t stream_id);
QavraError detach_output(const char* name, Output* output);

void detach_input_from_all(Input& input);

/// Unbinds everything from a connection that has been marked destroyed.
void detach_all_from(QavraConn& conn);

/// Opens the gate of a binding if the input is started and the connection connected, and for video asks for a key
/// frame.
void begin_sending(Input& input, const ConnRef& conn, uint8_t stream_id);

/// Does that for the inputs of a connection that has just connected.
void begin_sending_all(const ConnRef& conn, const ConnBindings& bindings);

void maybe_request_video_uplink_key_frame(const ConnRef& conn, uint8_t stream_id);

/// Has the connection's video outputs take note of its present attempt.
void pin_conn_metrics(QavraConn& conn);

}  // namespace qavra::facade
