/*
 * Turns the service's text into a route by undoing the base64, unscrambling the bytes and reading
 * the JSON they hold. A missing or overlong address fails the whole decoding, while a bad token or
 * time to live falls back to an empty value or 0.
 */
#include "engine/cloud/connect_string.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "build_settings.h"
#include "engine/cloud/json.h"
#include "engine/http/encoding.h"

namespace qavra::engine {
namespace {

/// An encoding that the service shares, and no secret: it is TLS that protects the string.
constexpr std::array<uint8_t, 8> kScrambleTable{QAVRA_CONNECT_SCRAMBLE_TABLE};
constexpr size_t kMaxAddressLength = 511;
constexpr size_t kMaxTokenLength = 255;

// XOR with a table that repeats every 8 bytes: the byte at index 9 meets entry 1.
void unscramble(std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= static_cast<char>(kScrambleTable[i % kScrambleTable.size()]);
}

}  // namespace

std::optional<SignalRoute> decode_connect_string(std::string_view text) {
  auto bytes = from_base64(text);
  if (!bytes) return std::nullopt;
  unscramble(*bytes);
  const Json root = parse_json(*bytes);
  const cJSON* const protocol = member(member(root.get(), "p2p_protocols"), "qxwebrtc2");

  const char* const address = text_member(protocol, "signal_addr");
  if (!address || std::strlen(address) > kMaxAddressLength) return std::nullopt;
  const char* const token = text_member(protocol, "signal_token");
  // A token of 256 characters is dropped, not cut. A ttl of -5 becomes 0, which ConnectCache does
  // not store.
  return SignalRoute{.address = address,
                     .token = token && std::strlen(token) <= kMaxTokenLength ? token : "",
                     .ttl_seconds = std::max(0, int_member(protocol, "ttl").value_or(0))};
}

}  // namespace qavra::engine
