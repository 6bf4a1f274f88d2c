// What a peer connection reports, in either role, and the connect time-out.

#include <array>
#include <cstdio>

#include "engine/qxtrp/qxtrp_impl.h"
#include "engine/text.h"

namespace qavra::engine {
namespace {

// A negative state turns into a huge index, so one comparison covers both ends: of three names, 2
// gives the last, while 3 and -1 give "unknown".
const char* state_name(std::span<const char* const> names, int32_t state) {
  const auto index = static_cast<size_t>(state);
  return index < names.size() ? names[index] : "unknown";
}

void record_state(const qxtrp_connection& connection, DeviceEvent event, int32_t state) {
  record(connection, event, ("state=" + std::to_string(state)).c_str());
}

// The timer is stopped first because it needs the peer connection, while report_error may start
// the teardown: it gives up a call that has not been handed over yet.
void on_link_failed(qxtrp_connection& connection) {
  stop_connect_timer(connection);
  report_error(connection, QXTRP_E_LINK_FAILED);
}

void on_event(qxtrp_connection& connection, int32_t event) {
  qxtrp_log(kPluginDetail, "QXTRP: PC event: %d peer_connection=%llu\n", event, connection.log_id);
  // Negative events are error codes already and are reported unchanged. The connect timer is left
  // running.
  if (event < 0) report_error(connection, event);
}

void on_gathering_state(qxtrp_connection& connection, int32_t state) {
  constexpr std::array kNames{"new", "gathering", "complete"};
  qxtrp_log(kPluginMilestone, "QXTRP: ICE gathering state: %s(%d) peer_connection=%llu\n", state_name(kNames, state),
            state, connection.log_id);
  record_state(connection, DeviceEvent::kGatheringState, state);
  // Stays set when gathering completes, because timeout_code asks how far the connection ever
  // came.
  if (state == WEBRTC_GATHERING_STATE_GATHERING) connection.gathering_started = true;
}

void on_ice_state(qxtrp_connection& connection, int32_t state) {
  constexpr std::array kNames{"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
  qxtrp_log(kPluginMilestone, "QXTRP: ICE state: %s(%d) peer_connection=%llu\n", state_name(kNames, state), state,
            connection.log_id);
  record_state(connection, DeviceEvent::kIceState, state);
  if (state == WEBRTC_ICE_STATE_CHECKING) connection.checking_started = true;
  if (state == WEBRTC_ICE_STATE_CONNECTED || state == WEBRTC_ICE_STATE_COMPLETED) {
    qxtrp_log(kPluginMilestone, "QXTRP: P2P link established peer_connection=%llu\n", connection.log_id);
  }
  // Only "connected" is reported to signalling, so a later move to "completed" does not report the
  // same link twice.
  if (state == WEBRTC_ICE_STATE_CONNECTED && connection.session) {
    rtc.webrtc_session_report_p2p_link_success(connection.session);
  }
  // Comes last, as it may end the connection. The record outlives this handler through the share
  // that on_connection holds.
  if (state == WEBRTC_ICE_STATE_FAILED) on_link_failed(connection);
}

void on_peer_state(qxtrp_connection& connection, int32_t state) {
  constexpr std::array kNames{"new", "connecting", "connected", "disconnected", "failed", "closed"};
  qxtrp_log(kPluginMilestone, "QXTRP: Peer state: %s(%d) peer_connection=%llu\n", state_name(kNames, state), state,
            connection.log_id);
  record_state(connection, DeviceEvent::kPeerState, state);
  // The same failure may also arrive through on_ice_state. The second report is then stopped by
  // error_reported, or by `destroying` if the call was given up.
  if (state == WEBRTC_PEER_STATE_FAILED) on_link_failed(connection);
}

void on_signaling_state(qxtrp_connection& connection, int32_t state) {
  qxtrp_log(kPluginMilestone, "QXTRP: Signaling state: %d peer_connection=%llu\n", state, connection.log_id);
  record_state(connection, DeviceEvent::kSignalingState, state);
}

void on_selected_pair(qxtrp_connection& connection, const char* local, const char* remote) {
  local = or_else(local, "");
  remote = or_else(remote, "");
  qxtrp_log(kPluginMilestone, "QXTRP: Selected pair - local: %s, remote: %s peer_connection=%llu\n", local, remote,
            connection.log_id);
  char text[256];
  // Cut to 255 characters, so a long local candidate can push the remote one out of the record;
  // the log line above has both in full.
  std::snprintf(text, sizeof text, "local=%s,remote=%s", local, remote);
  record(connection, DeviceEvent::kSelectedPair, text);
}

void on_local_candidate(qxtrp_connection& connection, const char* candidate) {
  qxtrp_log(kPluginDetail, "QXTRP: New ICE candidate\n");
  // Sent one by one as they are found, as an array of one. Nothing is queued: without a session
  // the candidate is dropped.
  if (candidate && connection.session) rtc.webrtc_signal_send_candidates(connection.session, &candidate, 1);
}

// The stages are tested from the furthest back, because earlier flags stay set. A caller that has
// sent its call and begun gathering gets -30005, not -10005; once checking has begun it gets
// -40005.
int32_t timeout_code(const qxtrp_connection& connection) {
  if (connection.checking_started) return QXTRP_E_TIMEOUT_CHECKING;
  if (connection.gathering_started) return QXTRP_E_TIMEOUT_GATHERING;
  if (connection.call_sent) return QXTRP_E_TIMEOUT_CALL_SENT;
  return connection.answer_sent ? QXTRP_E_TIMEOUT_ANSWER_SENT : QXTRP_E_TIMEOUT;
}

void on_timer(qxtrp_connection& connection) {
  // The start time comes first: until it is set, the caller's thread may still be filling in the record.
  if (connection.start_time_ms == 0) return;
  if (connection.channel_open || connection.timer_done || connection.timeout_ms == 0) return;
  const int64_t elapsed_ms = rtc.webrtc_time_ms() - connection.start_time_ms;
  // With a start at 5000 and a limit of 10000, a tick at 14999 does nothing and one at 15000
  // reports. The time logged may exceed the limit, since this is only looked at when the library
  // ticks.
  if (elapsed_ms < connection.timeout_ms) return;

  const int32_t code = timeout_code(connection);
  qxtrp_log(kPluginError, "QXTRP: Connection timeout (%llums elapsed, limit %ums, code=%d) peer_connection=%llu\n",
            static_cast<unsigned long long>(elapsed_ms), connection.timeout_ms, code, connection.log_id);
  // Set before the report, which may start the teardown. Later ticks then return early, even if no
  // error callback was set to raise error_reported.
  connection.timer_done = true;
  report_error(connection, code);
}

}  // namespace

// The record must already be owned by a shared_ptr, since on_connection calls shared_from_this on
// the raw context. It must also outlive the peer connection, which `self` ensures.
bool create_peer_connection(qxtrp_connection& connection) {
  const webrtc_pc_callbacks callbacks{
      .on_event = on_connection<on_event>,
      .on_data_channel = on_connection<on_data_channel>,
      .on_ice_gathering_state = on_connection<on_gathering_state>,
      .on_ice_connection_state = on_connection<on_ice_state>,
      .on_peer_connection_state = on_connection<on_peer_state>,
      .on_signaling_state = on_connection<on_signaling_state>,
      .on_selected_candidate_pair = on_connection<on_selected_pair>,
      .on_ice_candidate = on_connection<on_local_candidate>,
      .on_timer = on_connection<on_timer>,
      .context = &connection,
  };
  connection.pc = rtc.webrtc_create_peer_connection(require_factory(), &callbacks, nullptr);
  if (!connection.pc) return false;
  connection.log_id = rtc.webrtc_get_pc_log_id(connection.pc);
  return true;
}

void stop_connect_timer(qxtrp_connection& connection) {
  // Makes on_timer return early should a tick still arrive.
  connection.timer_done = true;
  rtc.webrtc_pc_stop_timer(connection.pc);
}

}  // namespace qavra::engine
