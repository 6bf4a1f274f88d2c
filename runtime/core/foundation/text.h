#pragma once

#include <charconv>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/logger.h"

namespace qavra {

inline bool is_non_empty(const char* text) { return text != nullptr && *text != '\0'; }
inline const char* or_empty(const char* text) { return text ? text : ""; }
inline const char* bool_text(bool value) { return value ? "true" : "false"; }

/// Whether the text is one or more decimal digits.
bool is_digits(std::string_view text);

std::string ascii_lower(std::string_view text);

/// The value, if the whole text is a decimal number that fits.
template <typename Integer>
std::optional<Integer> parse_integer(std::string_view text) {
  Integer value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::string string_printf(const char* format, ...) QAVRA_PRINTF(1);

/// strftime into a string.
std::string format_time(const char* format, const std::tm& time) __attribute__((format(strftime, 1, 0)));

/// The text as the inside of a JSON string.
std::string json_escape(std::string_view text);

/// What may be logged of a URL: scheme, host and port, without user information, path or query. "unknown" if it has
/// no scheme or no host.
std::string url_origin(std::string_view url);

}  // namespace qavra
