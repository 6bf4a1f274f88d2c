#pragma once

#include "engine/qxtrp/qxtrp_impl.h"

/// The ICE servers and remote candidates that signalling brings, for either role.
namespace qavra::engine {

/// The payload of a signalling event, or null.
template <typename Payload>
const Payload* payload_of(const webrtc_signal_event_data* event) {
  return event ? static_cast<const Payload*>(event->payload) : nullptr;
}

/// Adds the servers of a "turn" event to the connection's draft configuration and returns it, or null.
webrtc_configuration* draft_ice_configuration(qxtrp_connection& connection, const webrtc_turn_info& turn,
                                              const webrtc_server_ext_data& ext_data);
/// False, after a log line, if the library refuses it.
bool apply_ice_configuration(qxtrp_connection& connection, const webrtc_configuration* configuration);

void add_remote_candidate(qxtrp_connection& connection, const char* json);

}  // namespace qavra::engine
