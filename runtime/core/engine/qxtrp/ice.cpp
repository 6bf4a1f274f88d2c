/*
 * Holds the ICE steps that caller and callee share. On a "turn" event, draft_ice_configuration
 * fills the peer connection's configuration with the servers received, and apply_ice_configuration
 * then puts it into effect, so they are called in that order. Remote candidates take a separate
 * path, from JSON text through parse_candidate to the peer connection.
 */
#include "engine/qxtrp/ice.h"

#include <cstdio>

#include "engine/qxtrp/candidate.h"

namespace qavra::engine {
namespace {

void add_ice_server(qxtrp_connection& connection, webrtc_configuration* configuration,
                    const webrtc_turn_server& server) {
  char url[256];
  // A TURN server "host" on port 3478 over UDP gives "turn:host:3478?transport=udp". Kinds other
  // than TURN become "stun", transports other than TCP become "udp", and a longer address is cut
  // to 255 characters.
  std::snprintf(url, sizeof url, "%s:%s:%u?transport=%s", server.kind == WEBRTC_SERVER_KIND_TURN ? "turn" : "stun",
                server.host, server.port, server.transport == WEBRTC_SERVER_TRANSPORT_TCP ? "tcp" : "udp");
  qxtrp_log(kPluginMilestone, "QXTRP: %s Adding ICE server: %s (user: %s)\n", connection.role(), url, server.username);
  record(connection, AppEvent::kIceServer, url);
  if (const int error = rtc.webrtc_config_add_ice_server(configuration, url, server.username, server.password)) {
    qxtrp_log(kPluginError, "QXTRP: %s Failed to add ICE server: %d peer_connection=%llu\n", connection.role(), error,
              connection.log_id);
    return;  // Its address would be taken for that of the server before it.
  }
  if (server.has_server_ip) rtc.webrtc_add_turn_server_ip(connection.pc, server.server_ip);
}

}  // namespace

// Returns null only when the peer connection yields no configuration. A server that cannot be
// added is logged and skipped, and the others are still tried.
webrtc_configuration* draft_ice_configuration(qxtrp_connection& connection, const webrtc_turn_info& turn,
                                              const webrtc_server_ext_data& ext_data) {
  webrtc_configuration* const configuration = rtc.webrtc_get_configuration(connection.pc);
  if (!configuration) {
    qxtrp_log(kPluginError, "QXTRP: %s Failed to get configuration peer_connection=%llu\n", connection.role(),
              connection.log_id);
    return nullptr;
  }
  for (const auto& server : std::span(turn.servers, turn.server_count))
    add_ice_server(connection, configuration, server);
  if (!connection.caller) {
    record(connection, AppEvent::kKcpParameter, std::to_string(ext_data.kcp_param).c_str());
    record(connection, AppEvent::kLinkParameter, std::to_string(ext_data.link_param).c_str());
  }
  if (ext_data.link_param != 0) {
    qxtrp_log(kPluginMilestone, "QXTRP: %s Enabling TCP candidates (link_param=%u)\n", connection.role(),
              ext_data.link_param);
    rtc.webrtc_config_set_tcp_candidate_policy(configuration, WEBRTC_TCP_CANDIDATES_ENABLED);
  }
  return configuration;
}

bool apply_ice_configuration(qxtrp_connection& connection, const webrtc_configuration* configuration) {
  const int error = rtc.webrtc_set_configuration(connection.pc, configuration);
  if (error != WEBRTC_OK) {
    qxtrp_log(kPluginError, "QXTRP: %s Failed to set configuration: %d peer_connection=%llu\n", connection.role(),
              error, connection.log_id);
  }
  // Leaves the decision to the side that called: the caller stops on false, the callee answers
  // anyway.
  return error == WEBRTC_OK;
}

void add_remote_candidate(qxtrp_connection& connection, const char* json) {
  const auto [candidate, mid, line_index] = parse_candidate(json);
  // parse_candidate leaves a missing or over-long text empty, so both end here. The line index is
  // not checked and may still be -1.
  if (candidate.empty() || mid.empty()) {
    qxtrp_log(kPluginError, "QXTRP: %s Invalid candidate data, skipping peer_connection=%llu\n", connection.role(),
              connection.log_id);
    return;
  }
  // Recorded before the attempt, so the caller's statistics also show candidates that the library
  // then refuses.
  if (connection.caller) record(connection, AppEvent::kRemoteCandidate, candidate.c_str());
  if (const int error = rtc.webrtc_add_ice_candidate(connection.pc, candidate.c_str(), mid.c_str(), line_index)) {
    qxtrp_log(kPluginError, "QXTRP: %s Failed to add ICE candidate: %d peer_connection=%llu\n", connection.role(),
              error, connection.log_id);
  } else {
    qxtrp_log(kPluginDetail, "QXTRP: %s ICE candidate added peer_connection=%llu\n", connection.role(),
              connection.log_id);
  }
}

}  // namespace qavra::engine
