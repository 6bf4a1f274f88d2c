#pragma once

#include <string_view>

#include "engine/cloud/connect_string.h"
#include "engine/cloud/envelope.h"

/// The two requests to the connection service. Each blocks its caller, fills `route` and returns 0, or returns the
/// failure as ServiceReply describes it.
namespace qavra::engine {

/// Announces this device, signed with its secret key. The route is the one to listen on.
int start_device(const EngineConfig& cfg, const RedirectHandler& on_redirect, SignalRoute& route);

/// Asks for the route on which to call a peer.
int look_up_peer(const EngineConfig& cfg, std::string_view token, const char* peer_id,
                 const RedirectHandler& on_redirect, SignalRoute& route);

/// Whether an application token can go into a request header as it is.
bool is_valid_token(std::string_view token);

}  // namespace qavra::engine
