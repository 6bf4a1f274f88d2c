// The outgoing call: offer, signalling session, ICE servers, answer.

#include <cstring>

#include "engine/qxtrp/ice.h"
#include "engine/text.h"

namespace qavra::engine {
namespace {

constexpr size_t kAppIdBytes = 61;
constexpr char kVersionTag[] = "tagv1.4.5";

// Falls back to the id as given when no enhanced one can be generated, so a call is attempted
// either way.
std::string enhanced_app_id(const char* app_id) {
  char enhanced[kAppIdBytes] = "";
  if (rtc.webrtc_generate_enhanced_appid(app_id, enhanced, sizeof enhanced) != WEBRTC_OK) {
    qxtrp_log(kPluginMilestone, "QXTRP: Using original APPID: %s\n", app_id);
    return app_id;
  }
  qxtrp_log(kPluginMilestone, "QXTRP: Generated enhanced APPID: %s (from %s)\n", enhanced, app_id);
  return enhanced;
}

// Second half of the caller's set-up: the servers go into the peer connection, and only then is
// the offer that on_offer_created kept applied locally.
void on_turn(qxtrp_connection& connection, const webrtc_signal_event_data* event) {
  const auto* turn = payload_of<webrtc_turn_info>(event);
  if (!turn) return qxtrp_log(kPluginError, "QXTRP: [CALL] Invalid TURN event data\n");

  const webrtc_server_ext_data& ext_data = event->ext_data;
  qxtrp_log(kPluginMilestone, "QXTRP: [CALL] TURN server count: %u\n", turn->server_count);
  qxtrp_log(kPluginMilestone, "QXTRP: [CALL] KCP param: %u, encrypt_level: %u, force_dtls: %d\n", ext_data.kcp_param,
            ext_data.encrypt_level, ext_data.force_dtls);
  record(connection, AppEvent::kTurnInfo, or_else(turn->text, ""));
  rtc.webrtc_set_server_ext_data(connection.pc, &ext_data, 1);
  const auto* configuration = draft_ice_configuration(connection, *turn, ext_data);
  // Either failure ends the step with the offer not applied, so no gathering starts. The callee is
  // more lenient: it goes on when only applying the configuration fails.
  if (!configuration || !apply_ice_configuration(connection, configuration)) return;

  // Applying the offer starts the gathering, which is why it had to wait for the ICE servers.
  if (!connection.local_sdp.empty()) {
    if (const int error = rtc.webrtc_set_local_sdp(connection.pc, connection.local_sdp.c_str(), WEBRTC_SDP_OFFER)) {
      qxtrp_log(kPluginError, "QXTRP: [CALL] Failed to set local offer: %d peer_connection=%llu\n", error,
                connection.log_id);
    }
  }
  qxtrp_log(kPluginMilestone, "QXTRP: [CALL] TURN configuration complete peer_connection=%llu\n", connection.log_id);
}

void on_answer(qxtrp_connection& connection, const char* answer) {
  qxtrp_log(kPluginMilestone, "QXTRP: [CALL] Answer received, length: %zu\n", std::strlen(answer));
  record(connection, AppEvent::kAnswer, "answer");
  // A provisional answer leaves the negotiation open, so a further "answer" event can still be
  // applied after it.
  const int result = rtc.webrtc_set_remote_sdp(connection.pc, answer, WEBRTC_SDP_PROVISIONAL_ANSWER);
  qxtrp_log(result == WEBRTC_OK ? kPluginMilestone : kPluginError, "QXTRP: [CALL] Result: %d\n", result);
}

// Called for the entries of the list that an "events" signal carries. The context is the text of
// the connection's stat_id, under which the statistics are kept.
void on_server_event(void* context, const webrtc_server_event* event) {
  const auto* stat_id = static_cast<const char*>(context);
  qxtrp_log(kPluginDetail, "QXTRP: [EVENTS] event_type=%u event_ts=%u data=%s\n", event->type, event->timestamp,
            or_else(event->data, ""));
  // The report address is stored in addition to recording the event, which happens below for this
  // type too.
  if (event->type == WEBRTC_SERVER_EVENT_REPORT_URL && event->data) {
    rtc.webrtc_qavra_conn_stat_set_report_url(stat_id, event->data);
  }
  rtc.webrtc_qavra_add_device_event_stat(stat_id, event->type, event->timestamp, or_else(event->data, "empty"));
}

void on_signal(qxtrp_connection& connection, const char* event_name, const webrtc_signal_event_data* event) {
  qxtrp_log(kPluginMilestone, "QXTRP: [CALL] Event: %s\n", event_name);
  const std::string_view name = event_name;
  // The answer, candidate and events branches require this text, so such an event without it
  // matches no branch and is ignored. The "turn" branch checks its own payload.
  const char* const text = payload_of<char>(event);
  if (name == WEBRTC_SIGNAL_TIMEOUT) {
    // Not an error yet: the connection's own timer decides.
    qxtrp_log(kPluginError, "QXTRP: [CALL] Timeout peer_connection=%llu\n", connection.log_id);
    rtc.webrtc_qavra_conn_stat_report_and_reset(connection.stat_id.c_str());
  } else if (name == WEBRTC_SIGNAL_TURN) {
    on_turn(connection, event);
  } else if (name == WEBRTC_SIGNAL_ANSWER && text) {
    on_answer(connection, text);
  } else if (name == WEBRTC_SIGNAL_CANDIDATE && text) {
    add_remote_candidate(connection, text);
  } else if (name == WEBRTC_SIGNAL_EVENTS && text) {
    // data() is used because the context is not const. It points into the string itself, so
    // stat_id must not change while the list is being read.
    rtc.webrtc_qavra_signal_events_list(text, on_server_event, connection.stat_id.data());
  }
}

// The offer is sent through a new signalling session but not yet applied locally; on_turn does
// that when the ICE servers are known.
void on_offer_created(qxtrp_connection& connection, const char* offer) {
  connection.start_time_ms = rtc.webrtc_time_ms();
  connection.local_sdp = std::string_view(offer).substr(0, kMaxSdpLength);
  // The session gets the connection as a raw pointer, so the connection has to outlive the events
  // that reach on_signal. The text sent is the stored copy, the same that on_turn later applies.
  connection.session = rtc.webrtc_signal_call(connection.signal_address.c_str(), c_str_or_null(connection.signal_token),
                                              connection.app_id.c_str(), connection.peer_id.c_str(),
                                              connection.local_sdp.c_str(), on_session_event<on_signal>, &connection,
                                              connection.timeout_ms, static_cast<uint16_t>(connection.call_value),
                                              /*debug=*/0, rtc.webrtc_get_internal_rtc_thread());
  if (!connection.session) {
    qxtrp_log(kPluginError, "QXTRP: Failed to create signal session peer_connection=%llu\n", connection.log_id);
    return report_error(connection, QXTRP_E_FAILED);
  }
  // Reached only with a session, so a call that could not be started never counts as sent.
  connection.call_sent = true;
  qxtrp_log(kPluginMilestone, "QXTRP: Call initiated to %s, waiting for answer... peer_connection=%llu\n",
            connection.peer_id.c_str(), connection.log_id);
}

void on_offer_failed(qxtrp_connection& connection, const char* error) {
  qxtrp_log(kPluginError, "QXTRP: Failed to create offer: %s peer_connection=%llu\n", or_else(error, ""),
            connection.log_id);
  report_error(connection, QXTRP_E_OFFER_FAILED);
}

}  // namespace

std::shared_ptr<qxtrp_connection> qxtrp_connection_new() {
  if (!require_factory()) return nullptr;
  auto connection = std::make_shared<qxtrp_connection>();
  connection->caller = true;
  if (!create_peer_connection(*connection)) {
    qxtrp_log(kPluginError, "QXTRP: Failed to create peer connection\n");
    return nullptr;
  }
  // Set only after the peer connection exists. On the failing path above, the local pointer can
  // still release the object simply by going out of scope; from here on this self reference holds
  // it.
  connection->self = connection;
  qxtrp_log(kPluginMilestone, "QXTRP: Connection created (caller) peer_connection=%llu\n", connection->log_id);
  return connection;
}

// Only starts the call. Creating the offer finishes in on_offer_created or on_offer_failed, and a
// failure, whether at once or later, goes through report_error instead of a return value.
void qxtrp_connection_call(qxtrp_connection* connection, const char* signal_address, const char* signal_token,
                           const char* app_id, const char* peer_id, uint32_t call_value, uint32_t timeout_ms) {
  if (!connection || !signal_address || !app_id || !peer_id) {
    return qxtrp_log(kPluginError, "QXTRP: connection_call invalid parameters\n");
  }
  connection->signal_address = signal_address;
  // The token is optional. A null one leaves the member as it is, since a string cannot be
  // assigned from null.
  if (signal_token) connection->signal_token = signal_token;
  connection->app_id = enhanced_app_id(app_id);
  connection->peer_id = peer_id;
  connection->call_value = call_value;
  connection->timeout_ms = timeout_ms;
  // Taken after the id has been enhanced, so the caller's statistics are keyed by the id actually
  // used in the call. The callee uses the remote id instead.
  connection->stat_id = connection->app_id;
  rtc.webrtc_qavra_create_conn_stat(connection->stat_id.c_str(), connection->app_id.c_str(), peer_id);
  record(*connection, AppEvent::kCallStarted, kVersionTag);

  // Must come after the assignments above: on_offer_created reads the address, ids and time-out
  // from the connection.
  if (rtc.webrtc_create_offer(connection->pc, on_connection<on_offer_created>, on_connection<on_offer_failed>,
                              connection) != WEBRTC_OK) {
    qxtrp_log(kPluginError, "QXTRP: Failed to start create offer peer_connection=%llu\n", connection->log_id);
    report_error(*connection, QXTRP_E_OFFER_FAILED);
  }
}

}  // namespace qavra::engine
