#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Scanning and formatting that the wire formats share.
namespace qavra::rtc {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The pieces between separators, without the empty ones.
std::vector<std::string_view> split(std::string_view text, char separator);

/// Removes `prefix` from `text` if it is there.
bool consume(std::string_view& text, std::string_view prefix);

std::string to_lower(std::string_view text);
std::string to_hex(Bytes bytes);

/// Whether `text` is 1 to `max_length` visible ASCII characters: safe in a line of any kind.
bool is_token(std::string_view text, std::size_t max_length);

/// The whole of `text` as a decimal number that fits `T`.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace qavra::rtc
