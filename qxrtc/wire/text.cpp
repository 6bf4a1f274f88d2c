/*
 * Cuts, converts and checks short pieces of text. The views that split and consume produce point
 * into the caller's text, which must outlive them.
 */
#include "wire/text.h"

#include <algorithm>

namespace qavra::rtc {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(separator), text.size());
    if (end > 0) pieces.push_back(text.substr(0, end));
    // The min covers the last piece, which has no separator after it. For "a,,b" the text shrinks
    // to ",b", then "b", then nothing, and the pieces are "a" and "b".
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return pieces;
}

bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

std::string to_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string to_hex(Bytes bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

bool is_token(std::string_view text, std::size_t max_length) {
  return !text.empty() && text.size() <= max_length &&
         std::ranges::all_of(text, [](char c) { return c > ' ' && c <= '~'; });
}

}  // namespace qavra::rtc
