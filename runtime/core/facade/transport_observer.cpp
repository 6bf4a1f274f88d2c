#include "facade/transport_observer.h"

#include "facade/conn_diagnostics.h"
#include "facade/facade_runtime_common.h"
#include "foundation/clock.h"

namespace qavra::facade {
namespace {

constexpr int kAccepted = 0;
constexpr int kRefused = -1;

QavraConnState map_conn_state(QavraTransportConnState state) {
  if (state == QAVRA_TRANSPORT_CONN_STATE_CONNECTED) return QAVRA_CONN_STATE_CONNECTED;
  return state == QAVRA_TRANSPORT_CONN_STATE_DISCONNECTED ? QAVRA_CONN_STATE_DISCONNECTED : QAVRA_CONN_STATE_CONNECTING;
}

void advance_locked(QavraConn& conn, QavraConnState state) {
  conn.state = state;
  conn.terminal = false;
  conn.last_error = QAVRA_ERROR_OK;
  if (state != QAVRA_CONN_STATE_CONNECTED) return;
  conn.metrics.connected = 1;
  conn.metrics.connected_at_ms = runtime_monotonic_time_ms();
  if (!conn.pending.token.empty()) conn.cached = conn.pending;
}

void on_conn_state_changed(QavraTransportConn* transport, QavraTransportConnState transport_state,
                           QavraError transport_error, void* user_data) {
  LockedConn conn = find_live_conn_by_transport(transport, user_data);
  if (!conn || transport_state == QAVRA_TRANSPORT_CONN_STATE_INITIAL) {
    return kLog.warn("[conn_state_changed] skipped reason=invalid_or_inactive conn=%p state=%d", user_data,
                     transport_state);
  }
  const QavraConnState state = map_conn_state(transport_state);
  const bool ended = state == QAVRA_CONN_STATE_DISCONNECTED;
  const QavraError error = ended ? map_transport_status(transport_error) : QAVRA_ERROR_OK;
  kLog.info("[conn_state_changed] start conn=%p transport_state=%d mapped_state=%d error=%d", user_data,
            transport_state, state, error);

  const bool notify = ended || state != conn->state;
  const auto to_diagnose = note_disconnect_for_diagnostics_locked(*conn, error);
  if (ended) {
    mark_conn_ended_locked(*conn, error);
  } else if (notify) {
    advance_locked(*conn, state);
  }
  conn.unlock();

  if (notify) notify_conn_state_changed(*conn, state, error);
  if (to_diagnose) qavra_network_diagnostics_submit_snapshot(*to_diagnose);
  kLog.info("[conn_state_changed] done conn=%p mapped_state=%d notify=%d error=%d", user_data, state, notify, error);
}

void on_conn_command(QavraTransportConn* transport, const QavraTransportCommand* command, void* user_data) {
  if (!command)
    return kLog.warn("[conn_command] skipped reason=null_command conn=%p transport_conn=%p", user_data, transport);
  LockedConn conn = find_live_conn_by_transport(transport, user_data);
  if (!conn)
    return kLog.warn("[conn_command] skipped reason=inactive_transport conn=%p transport_conn=%p", user_data,
                     transport);
  conn.unlock();

  kLog.info("[conn_command] dispatch_start conn=%p transport_conn=%p command=0x%08x len=%zu", user_data, transport,
            command->command, command->length);
  notify_conn_command(*conn, {command->command, command->data, command->length});
  kLog.info("[conn_command] dispatch_done conn=%p transport_conn=%p command=0x%08x len=%zu", user_data, transport,
            command->command, command->length);
}

void on_conn_stream_message(QavraTransportConn* transport, const QavraTransportStreamMessage* message,
                            void* user_data) {
  LockedConn conn = find_live_conn_by_transport(transport, user_data);
  if (!conn || !message)
    return kLog.warn("[conn_stream_message] skipped reason=invalid_argument conn=%p message=%p", user_data, message);
  conn.unlock();

  kLog.info("[conn_stream_message] deliver conn=%p stream=%u len=%u ts=%llu", user_data, message->stream_id,
            message->length, ull{message->timestamp});
  notify_conn_stream_message(*conn, message->stream_id, {message->timestamp, message->payload, message->length});
}

int open_gate(QavraTransportConn* transport, void* user_data, Medium medium, uint8_t stream_id) {
  const LockedConn conn = find_live_conn_by_transport(transport, user_data);
  if (!conn) return kRefused;
  conn->send_gate(medium).set(stream_id);
  return kAccepted;
}

int on_conn_subscribe_audio(QavraTransportConn* transport, uint8_t stream_id, void* user_data) {
  return open_gate(transport, user_data, Medium::kAudio, stream_id);
}

}  // namespace

QavraTransportConnCallbacks build_transport_conn_observer() {
  return {
      .on_state_changed = on_conn_state_changed,
      .on_command = on_conn_command,
      .on_subscribe_audio = on_conn_subscribe_audio,
      .on_stream_message = on_conn_stream_message,
  };
}

LockedConn find_live_conn_by_transport(QavraTransportConn* transport, void* user_data) {
  LockedConn conn(user_data);
  if (conn && conn->transport.get() == transport) return conn;
  return LockedConn(ConnRef{});
}

}  // namespace qavra::facade
