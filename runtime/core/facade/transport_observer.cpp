#include "facade/transport_observer.h"

#include "facade/conn_diagnostics.h"
#include "facade/facade_runtime_common.h"
#include "facade/media/bindings.h"
#include "facade/media/downlink_routing.h"
#include "facade/media/output.h"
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
  const bool connected = state == QAVRA_CONN_STATE_CONNECTED;
  ConnBindings to_open = connected && notify ? conn->bindings : ConnBindings{};
  const ConnRef& unlocked = conn.unlock();

  if (connected) pin_conn_metrics(*conn);
  begin_sending_all(unlocked, to_open);
  if (notify) notify_conn_state_changed(*conn, state, error);
  if (to_diagnose) qavra_network_diagnostics_submit_snapshot(*to_diagnose);
  kLog.info(
      "[conn_state_changed] done conn=%p mapped_state=%d notify=%d audio_inputs=%zu audio_encoded_inputs=%zu "
      "video_inputs=%zu video_encoded_inputs=%zu error=%d",
      user_data, state, notify, to_open.of(InputKind::kAudio).size(), to_open.of(InputKind::kAudioEncoded).size(),
      to_open.of(InputKind::kVideo).size(), to_open.of(InputKind::kVideoEncoded).size(), error);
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

void on_conn_request_key_frame(QavraTransportConn* transport, uint8_t stream_id, void* user_data) {
  const ConnRef conn = find_live_conn_by_transport(transport, user_data).unlock();
  if (!conn)
    return kLog.warn("[conn_request_key_frame] skipped reason=inactive_transport conn=%p stream=%u", user_data,
                     stream_id);
  kLog.info("[conn_request_key_frame] start conn=%p stream=%u", user_data, stream_id);
  maybe_request_video_uplink_key_frame(conn, stream_id);
  kLog.info("[conn_request_key_frame] done conn=%p stream=%u", user_data, stream_id);
}

/// Null if the report is stale.
ConnRef open_gate(QavraTransportConn* transport, void* user_data, Medium medium, uint8_t stream_id) {
  LockedConn conn = find_live_conn_by_transport(transport, user_data);
  if (conn) conn->send_gate(medium).set(stream_id);
  return conn.unlock();
}

int on_conn_subscribe_audio(QavraTransportConn* transport, uint8_t stream_id, void* user_data) {
  return open_gate(transport, user_data, Medium::kAudio, stream_id) ? kAccepted : kRefused;
}

int on_conn_subscribe_video(QavraTransportConn* transport, uint8_t stream_id, void* user_data) {
  const ConnRef conn = open_gate(transport, user_data, Medium::kVideo, stream_id);
  if (!conn) {
    kLog.warn("[conn_subscribe_video] skipped reason=inactive_transport conn=%p stream=%u", user_data, stream_id);
    return kRefused;
  }
  kLog.info("[conn_subscribe_video] start conn=%p stream=%u", user_data, stream_id);
  maybe_request_video_uplink_key_frame(conn, stream_id);
  kLog.info("[conn_subscribe_video] done conn=%p stream=%u", user_data, stream_id);
  return kAccepted;
}

/// A stream id stands for both directions: the peer stops what is sent on it, and ends what is played from it.
template <Medium kMedium>
void on_conn_unsubscribe(QavraTransportConn* transport, uint8_t stream_id, void* user_data) {
  LockedConn conn = find_live_conn_by_transport(transport, user_data);
  if (!conn) return;
  conn->send_gate(kMedium).reset(stream_id);
  const OutputRef output = conn->bindings.of(kMedium).lookup(stream_id);
  conn.unlock();
  if (output) output->signal_downlink_eos();
}

}  // namespace

QavraTransportConnCallbacks build_transport_conn_observer() {
  return {
      .on_state_changed = on_conn_state_changed,
      .on_command = on_conn_command,
      .on_request_key_frame = on_conn_request_key_frame,
      .on_subscribe_video = on_conn_subscribe_video,
      .on_unsubscribe_video = on_conn_unsubscribe<Medium::kVideo>,
      .on_subscribe_audio = on_conn_subscribe_audio,
      .on_unsubscribe_audio = on_conn_unsubscribe<Medium::kAudio>,
      .on_audio_frame = on_conn_audio_frame,
      .on_video_frame = on_conn_video_frame,
      .on_stream_message = on_conn_stream_message,
  };
}

LockedConn find_live_conn_by_transport(QavraTransportConn* transport, void* user_data) {
  LockedConn conn(user_data);
  if (conn && conn->transport.get() == transport) return conn;
  return LockedConn(ConnRef{});
}

}  // namespace qavra::facade
