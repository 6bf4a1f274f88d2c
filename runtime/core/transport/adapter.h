/// The engine adapter: what the exported transport functions do once their arguments are checked.
#pragma once

#include "transport/service.h"
#include "transport/transport_connection_runtime.h"

namespace qavra::transport {

// The engine and the service (adapter.cpp).

/// Calls of these two are serialised by the caller.
QavraError initialize_adapter();
void uninitialize_adapter();

QavraError ensure_client_started();
QavraError start_service(const QavraTransportConnServiceOptions& options, const ServiceRef& service);
QavraError stop_service(const ServiceRef& service);

/// Whether this thread is starting the engine for an outgoing connection, which is no news for a service.
bool starting_client_only();

QavraError set_user_data(Connection& connection, void* user_data);
void* get_user_data(Connection& connection);
std::size_t get_send_buffer_used(Connection& connection);

// The life of a connection (connect.cpp, disconnect.cpp).

/// `connection` is new, and not yet known to anyone else.
QavraError connect(const QavraTransportConnectOptions& options, const ConnectionRef& connection);

/// The error that the completion stored, if it has run and stored one; else `status`.
QavraError resolve_connect_failure(Connection& connection, QavraError status);

QavraError disconnect(Connection& connection);
void destroy_connection(const ConnectionRef& connection);

/// Closes an engine connection that has failed, on a thread of its own.
void start_remote_disconnect_cleanup(const ConnectionRef& connection, EngineHandle handle, QavraError error);

// Sending (send.cpp).

/// Tries the request, and from inside a callback queues what cannot go yet (see qavra_transport_subscribe_video).
QavraError send_control_request(Connection& connection, const ControlRequest& request, uint8_t stream_id);
QavraError send_command(Connection& connection, const QavraTransportCommand& command);
QavraError send_audio_frame(Connection& connection, const QavraTransportAudioFrame& frame);
QavraError send_video_frame(Connection& connection, const QavraTransportVideoFrame& frame);
QavraError send_stream_message(Connection& connection, const QavraTransportStreamMessage& message);

/// Whether qavra_transport_init has succeeded and not been undone (transport_api.cpp).
bool is_initialized();

}  // namespace qavra::transport
