/*
 * The C functions through which an application drives a connection. They check arguments, turn the
 * raw handle into a counted reference, and pass the work to the lifecycle functions or to the
 * current transport. A handle that is no longer live yields ALREADY_DESTROYED from the functions
 * that return an error. No state mutex is held while the transport or a callback is called.
 */
#include <qavra/connection.h>

#include <optional>

#include "facade/conn.h"
#include "facade/conn_lifecycle.h"
#include "facade/facade_runtime_common.h"
#include "foundation/exception_barrier.h"
#include "foundation/text.h"

using namespace qavra;
using namespace qavra::facade;

namespace {

// Only the pointer's value is logged, since the object behind it may be gone.
QavraError refuse_destroyed(const char* name, const QavraConn* conn) {
  kLog.warn("[%s] failed reason=conn_destroyed conn=%p", name, conn);
  return QAVRA_ERROR_ALREADY_DESTROYED;
}

// Null data is accepted only with a length of 0. The upper limit lets the length fit the 32-bit
// field of a stream message.
template <typename Record>
bool has_valid_payload(const Record* record) {
  return record && (record->data || record->len == 0) && record->len <= UINT32_MAX;
}

/// Runs `call` on the connection's transport, which stays valid for it whatever other threads do meanwhile.
template <typename Call>
QavraError with_transport(const char* name, QavraConn* handle, std::optional<uint8_t> stream_id, Call call) {
  if (!handle) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&]() -> QavraError {
    LockedConn conn(handle);
    // The copied reference keeps the transport alive after unlock, even if another thread
    // disconnects or destroys the connection before the call returns.
    const TransportRef transport = conn ? conn->transport : nullptr;
    conn.unlock();
    if (transport) return map_transport_status(call(transport.get()));

    // Two cases arrive here. The guard still answers whether the connection was alive when it was
    // locked, so a connection without a transport is told apart from a destroyed one. The stream
    // id serves the log line only.
    kLog.warn("[%s] failed reason=%s conn=%p%s", name, conn ? "transport_missing" : "conn_destroyed", handle,
              stream_id ? string_printf(" stream_id=%u", *stream_id).c_str() : "");
    return conn ? QAVRA_ERROR_NOT_CONNECTED : QAVRA_ERROR_ALREADY_DESTROYED;
  });
}

// Joins a transport function that needs just a stream id to with_transport, for the subscriptions
// and the key frame request.
QavraError request(const char* name, QavraError (*send)(QavraTransportConn*, uint8_t), QavraConn* conn,
                   uint8_t stream_id) {
  return with_transport(name, conn, stream_id,
                        [&](QavraTransportConn* transport) { return send(transport, stream_id); });
}

}  // namespace

QavraError qavra_conn_create(const QavraConnCreateOptions* options, QavraConn** out_conn) {
  if (!out_conn) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&]() -> QavraError {
    ConnRef conn;
    if (const QavraError error = create_conn(conn)) return error;
    // The handle has not been given out yet, so the callbacks are set without the state mutex.
    // Without options they stay empty.
    if (options && options->callbacks) {
      conn->callbacks = *options->callbacks;
      conn->user_data = options->user_data;
    }
    *out_conn = conn.get();
    return QAVRA_ERROR_OK;
  });
}

void qavra_conn_destroy(QavraConn* conn) {
  exception_barrier([&] {
    // The local reference keeps the object alive until destroy_conn has returned. A handle that is
    // not live is ignored.
    if (const ConnRef live = find_live_conn(conn)) destroy_conn(live);
  });
}

QavraError qavra_conn_set_callbacks(QavraConn* conn, const QavraConnCallbacks* callbacks, void* user_data) {
  if (!conn) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&]() -> QavraError {
    LockedConn locked(conn);
    if (!locked) return refuse_destroyed("conn_set_callbacks", conn);
    // Null callbacks clear the whole set, though user_data is still stored as given.
    locked->callbacks = callbacks ? *callbacks : QavraConnCallbacks{};
    locked->user_data = user_data;
    // The replay tells the new observer the current state, which it would otherwise learn only at
    // the next change. It locks state_mutex itself, so this thread must release it first or it
    // would block itself.
    notify_conn_state_replay(*locked.unlock());
    return QAVRA_ERROR_OK;
  });
}

QavraError qavra_conn_set_received_media_frame_callback(QavraConn* conn, QavraConnReceivedMediaFrameCallback callback,
                                                        void* user_data) {
  if (!conn) return QAVRA_ERROR_INVALID_ARGUMENT;
  const LockedConn locked(conn);
  if (!locked) return refuse_destroyed("conn_received_media_frame_callback", conn);
  locked->frame_tap = callback;
  // Clearing the tap also forgets its user data. There is no replay here, so the first call comes
  // with the next frame.
  locked->tap_user_data = callback ? user_data : nullptr;
  return QAVRA_ERROR_OK;
}

QavraError qavra_conn_connect(QavraConn* conn, const QavraConnConnectOptions* options) {
  if (!conn || !options) return QAVRA_ERROR_INVALID_ARGUMENT;
  // These checks come before the handle is looked up, so an empty id gives INVALID_ARGUMENT even
  // for a destroyed connection. If both strings are missing, the log names the peer id.
  if (!is_non_empty(options->remote_id) || !is_non_empty(options->token)) {
    kLog.error("[conn_connect] failed reason=\"%s\" conn=%p",
               is_non_empty(options->remote_id) ? "no access token was given" : "no peer id was given", conn);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  return exception_barrier([&] {
    const ConnRef live = find_live_conn(conn);
    // Both strings are copied into a PeerAddress, so the options need to last only for this call.
    return live ? connect_conn(live, {options->remote_id, options->token}) : refuse_destroyed("conn_connect", conn);
  });
}

QavraError qavra_conn_disconnect(QavraConn* conn) {
  if (!conn) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] {
    const ConnRef live = find_live_conn(conn);
    return live ? disconnect_conn(live) : refuse_destroyed("conn_disconnect", conn);
  });
}

QavraError qavra_conn_send_command(QavraConn* conn, const QavraConnCommand* command) {
  if (!has_valid_payload(command)) return QAVRA_ERROR_INVALID_ARGUMENT;
  // The record borrows the caller's bytes, which must stay valid until the send call returns.
  const QavraTransportCommand record{command->command, command->data, command->len};
  return with_transport("conn_send_command", conn, std::nullopt, [&](QavraTransportConn* transport) {
    return qavra_transport_send_command(transport, &record);
  });
}

QavraError qavra_conn_send_stream_message(QavraConn* conn, uint8_t stream_id, const QavraStreamMessage* message) {
  if (!has_valid_payload(message)) return QAVRA_ERROR_INVALID_ARGUMENT;
  // has_valid_payload has bounded len, so the cast to 32 bits loses nothing.
  const QavraTransportStreamMessage record{
      .stream_id = stream_id,
      .type = QAVRA_TRANSPORT_MEDIA_STREAM_MESSAGE,
      .timestamp = message->timestamp,
      .length = static_cast<uint32_t>(message->len),
      .payload = message->data,
  };
  return with_transport("conn_send_stream_message", conn, stream_id, [&](QavraTransportConn* transport) {
    return qavra_transport_send_stream_message(transport, &record);
  });
}

QavraError qavra_conn_subscribe_audio(QavraConn* conn, uint8_t stream_id) {
  return request("conn_subscribe_audio", qavra_transport_subscribe_audio, conn, stream_id);
}

QavraError qavra_conn_unsubscribe_audio(QavraConn* conn, uint8_t stream_id) {
  return request("conn_unsubscribe_audio", qavra_transport_unsubscribe_audio, conn, stream_id);
}

QavraError qavra_conn_subscribe_video(QavraConn* conn, uint8_t stream_id) {
  return request("conn_subscribe_video", qavra_transport_subscribe_video, conn, stream_id);
}

QavraError qavra_conn_unsubscribe_video(QavraConn* conn, uint8_t stream_id) {
  return request("conn_unsubscribe_video", qavra_transport_unsubscribe_video, conn, stream_id);
}

QavraError qavra_conn_request_key_frame(QavraConn* conn, uint8_t stream_id) {
  return request("conn_request_key_frame", qavra_transport_request_key_frame, conn, stream_id);
}

QavraError qavra_metrics_conn_get_snapshot(QavraConn* conn, QavraConnMetricsSnapshot* out_snapshot) {
  // Past this check the output is always written: a destroyed connection gives an empty snapshot
  // along with its error. The lock is held during the copy, so the numbers belong together.
  if (!conn || !out_snapshot) return QAVRA_ERROR_INVALID_ARGUMENT;
  const LockedConn locked(conn);
  *out_snapshot = locked ? locked->metrics : QavraConnMetricsSnapshot{};
  return locked ? QAVRA_ERROR_OK : QAVRA_ERROR_ALREADY_DESTROYED;
}
