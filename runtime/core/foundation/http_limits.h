/// What a reply may cost any of our HTTP clients, whatever the server says. Header-only, for the engine uses it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace qavra {

/// The service's replies are a few hundred bytes and the store's a few kilobytes; anything near this is a fault.
inline constexpr std::size_t kMaxHttpBodyBytes = 16 * 1024 * 1024;
/// The status line and all header lines together.
inline constexpr std::size_t kMaxHttpHeadBytes = 64 * 1024;

/// Whether a reply with this Content-Encoding carries its body as it is. Our clients offer no encoding, so a reply
/// in any other may only be refused: inflating it would let a small reply grow without bound.
inline bool is_identity_encoding(std::string_view value) {
  constexpr std::string_view kBlanks = " \t";
  const std::size_t first = value.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return true;
  value = value.substr(first, value.find_last_not_of(kBlanks) + 1 - first);
  constexpr std::string_view kIdentity = "identity";
  return std::ranges::equal(value, kIdentity, [](char a, char b) { return (a | 0x20) == b; });
}

}  // namespace qavra
