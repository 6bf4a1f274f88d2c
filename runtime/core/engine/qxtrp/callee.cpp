// The incoming call, from its offer until it is answered and handed over, or given up.

#include <utility>

#include "engine/qxtrp/ice.h"
#include "engine/text.h"

namespace qavra::engine {
namespace {

// Ends the set-up: the application receives the connection as a shared_ptr, or the call is given
// up when there is no accept callback or the listener has been closed meanwhile.
void hand_over(qxtrp_connection& connection) {
  // Copied out of the listener, because the reset below may drop the last reference to it.
  const auto [on_accept, value] = connection.listener->on_accept;
  if (!on_accept || connection.listener->closed) return give_up_call(connection);
  connection.listener.reset();
  qxtrp_log(kPluginMilestone, "QXTRP: [LISTEN] New connection ready, notifying app peer_connection=%llu\n",
            connection.log_id);
  on_accept(value, connection.shared_from_this());
}

// The answer goes to the peer before it is applied locally. A failure to send ends the call with
// an error, while a failure to apply it is logged and the connection is still handed over.
void on_answer_created(qxtrp_connection& connection, const char* answer) {
  connection.local_sdp = std::string_view(answer).substr(0, kMaxSdpLength);
  if (rtc.webrtc_signal_send_answer(connection.session, answer) != WEBRTC_OK) {
    qxtrp_log(kPluginError, "QXTRP: [LISTEN] Failed to send answer peer_connection=%llu\n", connection.log_id);
    return report_error(connection, QXTRP_E_ANSWER_NOT_SENT);
  }
  connection.answer_sent = true;
  qxtrp_log(kPluginMilestone, "QXTRP: [LISTEN] Answer sent successfully peer_connection=%llu\n", connection.log_id);
  if (const int error = rtc.webrtc_set_local_sdp(connection.pc, connection.local_sdp.c_str(), WEBRTC_SDP_ANSWER)) {
    qxtrp_log(kPluginError, "QXTRP: [LISTEN] Failed to set local answer: %d peer_connection=%llu\n", error,
              connection.log_id);
  }
  hand_over(connection);
}

void on_answer_failed(qxtrp_connection& connection, const char* error) {
  qxtrp_log(kPluginError, "QXTRP: [LISTEN] Failed to create answer: %s peer_connection=%llu\n", or_else(error, ""),
            connection.log_id);
  give_up_call(connection);
}

void request_answer(qxtrp_connection& connection) {
  // Set before the calls below, so that a further "turn" event cannot start a second answer, even
  // when this one fails.
  connection.answer_requested = true;
  // The offer has to be applied first: WebRTC can create an answer only to a remote offer it
  // already holds.
  if (rtc.webrtc_set_remote_sdp(connection.pc, connection.remote_offer.c_str(), WEBRTC_SDP_OFFER) != WEBRTC_OK) {
    qxtrp_log(kPluginError, "QXTRP: [LISTEN] Failed to set remote offer peer_connection=%llu\n", connection.log_id);
    give_up_call(connection);
  } else if (rtc.webrtc_create_answer(connection.pc, on_connection<on_answer_created>, on_connection<on_answer_failed>,
                                      &connection) != WEBRTC_OK) {
    qxtrp_log(kPluginError, "QXTRP: [LISTEN] Failed to start create answer peer_connection=%llu\n", connection.log_id);
    give_up_call(connection);
  }
}

// Keeps the offer and creates the peer connection, but does not answer yet. The offer is applied
// in request_answer, once the "turn" event has brought the ICE servers.
void on_call(qxtrp_connection& connection, const char* offer) {
  record(connection, DeviceEvent::kIncomingCall, "call");
  if (!offer) {
    qxtrp_log(kPluginError, "QXTRP: [LISTEN] No offer SDP in call event\n");
    return give_up_call(connection);
  }
  connection.remote_offer = std::string_view(offer).substr(0, kMaxSdpLength);
  connection.start_time_ms = rtc.webrtc_time_ms();
  // From here on a non-null pc makes on_signal ignore a repeated "call", and lets on_turn and
  // on_candidate do their work.
  if (!create_peer_connection(connection)) {
    qxtrp_log(kPluginError, "QXTRP: [LISTEN] Failed to create PeerConnection\n");
    return give_up_call(connection);
  }
  qxtrp_log(kPluginMilestone, "QXTRP: [LISTEN] PeerConnection created peer_connection=%llu\n", connection.log_id);
}

void on_turn(qxtrp_connection& connection, const webrtc_signal_event_data* event) {
  const auto* turn = payload_of<webrtc_turn_info>(event);
  // This return and the next leave answer_requested unset, so a later "turn" event can still start
  // the answer.
  if (!turn)
    return qxtrp_log(kPluginError, "QXTRP: [LISTEN] No TURN payload peer_connection=%llu\n", connection.log_id);
  if (!connection.pc) return qxtrp_log(kPluginError, "QXTRP: [LISTEN] PC not ready when TURN arrived\n");

  const webrtc_server_ext_data& ext_data = event->ext_data;
  qxtrp_log(kPluginMilestone, "QXTRP: [LISTEN] Setting server ext data kcp=%u link=%u\n", ext_data.kcp_param,
            ext_data.link_param);
  rtc.webrtc_set_server_ext_data(connection.pc, &ext_data, 1);
  qxtrp_log(kPluginMilestone, "QXTRP: [LISTEN] TURN server count: %u\n", turn->server_count);
  record(connection, AppEvent::kTurnInfo, or_else(turn->text, ""));
  // Without a configuration no answer is requested, and a later "turn" may try again.
  const auto* configuration = draft_ice_configuration(connection, *turn, ext_data);
  if (!configuration) return;
  apply_ice_configuration(connection, configuration);  // Without servers the call may still connect directly.
  qxtrp_log(kPluginMilestone, "QXTRP: [LISTEN] TURN configuration complete peer_connection=%llu\n", connection.log_id);
  // Comes last because setting the local answer starts the ICE gathering, which should find the
  // servers already configured.
  request_answer(connection);
}

// A candidate that arrives before the peer connection exists is dropped, not queued.
void on_candidate(qxtrp_connection& connection, const char* json) {
  if (!json || !connection.pc) return qxtrp_log(kPluginError, "QXTRP: [LISTEN] PC not ready for candidate\n");
  add_remote_candidate(connection, json);
}

void on_signal(qxtrp_connection& connection, const char* event_name, const webrtc_signal_event_data* event) {
  qxtrp_log(kPluginMilestone, "QXTRP: [LISTEN-SESSION] Event: %s\n", event_name);
  // As a string_view the name is compared by its characters and not by its address.
  const std::string_view name = event_name;
  // A repeated "call" or "turn" is ignored: it would replace, or hand over again, a connection that is in use.
  if (name == WEBRTC_SIGNAL_CALL && !connection.pc) {
    on_call(connection, payload_of<char>(event));
  } else if (name == WEBRTC_SIGNAL_TURN && !connection.answer_requested) {
    on_turn(connection, event);
  } else if (name == WEBRTC_SIGNAL_CANDIDATE) {
    on_candidate(connection, payload_of<char>(event));
  } else if (name == WEBRTC_SIGNAL_TIMEOUT) {
    qxtrp_log(kPluginError, "QXTRP: [LISTEN] Session timeout peer_connection=%llu\n", connection.log_id);
  }
}

}  // namespace

void take_incoming_call(const std::shared_ptr<qxtrp_listener>& listener, webrtc_signal_session* session,
                        const webrtc_signal_event_data* event) {
  // A null event, a null id and an empty id all give "unknown", so the statistics calls below get
  // a usable key.
  const char* const remote_id = event && event->remote_id && *event->remote_id ? event->remote_id : "unknown";
  qxtrp_log(kPluginMilestone, "QXTRP: [LISTEN] Incoming call from device: %s\n", remote_id);
  const auto connection = std::make_shared<qxtrp_connection>();
  connection->listener = listener;
  connection->session = session;
  connection->stat_id = remote_id;
  // The session callback below holds only a raw pointer. This reference of the connection to
  // itself keeps it alive once the local shared_ptr is gone.
  connection->self = connection;
  rtc.webrtc_qavra_create_conn_stat(remote_id, "qxtrp_device", remote_id);
  rtc.webrtc_session_set_callback(session, on_session_event<on_signal>, connection.get());
  // The event that announced the call is passed on by hand as "call". As pc is still null, it
  // reaches on_call; later events come through the callback set above.
  on_signal(*connection, WEBRTC_SIGNAL_CALL, event);
}

}  // namespace qavra::engine
