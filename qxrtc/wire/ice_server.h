#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/json.h"

namespace qavra::rtc {

/// A STUN or TURN server.
struct IceServer {
  bool turn = false;
  bool tcp = false;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

/// How a connection finds its way to the peer.
struct IcePolicy {
  static constexpr std::size_t kMaxServers = 16;

  std::vector<IceServer> servers;
  bool tcp_candidates = false;
  bool relay_only = false;
};

/// Parses "stun:host[:port]" or "turn:host[:port]", with an optional "?transport=udp" or "tcp".
std::optional<IceServer> parse_ice_url(std::string_view url);
std::string format_ice_url(const IceServer& server);

/// Reads the optional members "ice_servers", "tcp_candidates" and "relay_only" of `object`.
/// Every text must fit its field of `webrtc_turn_server`.
std::optional<IcePolicy> read_ice_policy(JsonView object);
void write_ice_policy(const IcePolicy& policy, Json& object);

}  // namespace qavra::rtc
