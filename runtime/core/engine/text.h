#pragma once

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

/// Scanning helpers for text that comes from outside. None depends on the locale.
namespace qavra::engine {

inline bool is_control(char c) { return static_cast<unsigned char>(c) < ' ' || c == '\x7f'; }

/// True for text that could end a line of a request head, and so forge the next one.
inline bool has_control(std::string_view text) { return std::ranges::any_of(text, is_control); }

inline std::string_view skip_blanks(std::string_view text) {
  return text.substr(std::min(text.find_first_not_of(" \t"), text.size()));
}

inline std::string_view trim_blanks(std::string_view text) {
  text = skip_blanks(text);
  return text.substr(0, text.find_last_not_of(" \t") + 1);
}

/// The number that `text` begins with, if there is one and it fits.
template <typename Number>
std::optional<Number> leading_number(std::string_view text) {
  Number value{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc{} ? std::optional(value) : std::nullopt;
}

/// The number that is all of `text`, if it fits.
template <typename Number>
std::optional<Number> whole_number(std::string_view text, int base = 10) {
  Number value{};
  const char* const end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value, base);
  return result.ec == std::errc{} && result.ptr == end ? std::optional(value) : std::nullopt;
}

inline const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

inline const char* or_else(const char* text, const char* fallback) { return text ? text : fallback; }

inline const char* c_str_or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

}  // namespace qavra::engine
