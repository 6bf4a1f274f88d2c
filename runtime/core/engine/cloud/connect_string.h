#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qavra::engine {

/// Where, and with what token, the signalling service is reached.
struct SignalRoute {
  std::string address;
  std::string token;
  int ttl_seconds = 0;  ///< How long the route may be cached; never negative.
};

/// Decodes the service's "connect_str": base64 of scrambled JSON. Nothing if it holds no usable address.
std::optional<SignalRoute> decode_connect_string(std::string_view text);

}  // namespace qavra::engine
