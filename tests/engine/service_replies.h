#pragma once

#include <cstdint>
#include <string>

#include "build_settings.h"
#include "engine/http/encoding.h"

namespace qavra::engine {

/// The connect string that holds `protocol`, the JSON of one signalling route.
inline std::string connect_string(const std::string& protocol) {
  constexpr uint8_t kTable[] = {QAVRA_CONNECT_SCRAMBLE_TABLE};
  std::string json = R"({"p2p_protocols":{"qxwebrtc2":)" + protocol + "}}";
  for (size_t i = 0; i < json.size(); ++i) json[i] ^= static_cast<char>(kTable[i % 8]);
  return to_base64(json);
}

/// The service's answer to a device start or lookup that succeeds.
inline std::string route_reply(int ttl = 0, int inner_ttl = 0) {
  const std::string route =
      R"({"signal_addr":"wss://signal","signal_token":"ticket","ttl":)" + std::to_string(inner_ttl) + "}";
  return R"({"code":0,"data":{"ttl":)" + std::to_string(ttl) + R"(,"connect_str":")" + connect_string(route) + "\"}}";
}

}  // namespace qavra::engine
