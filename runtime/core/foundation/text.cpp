/*
 * Checks and reshapes text for logs, JSON and look-ups. The helpers keep no state, and the one
 * that leans on another is json_escape, which has string_printf write its control characters.
 * Input that cannot be formatted gives an empty string, and a URL without a usable origin gives
 * "unknown".
 */
#include "foundation/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace qavra {

bool is_digits(std::string_view text) {
  // Empty text needs its own test, for find_first_not_of finds nothing there either.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
  return lower;
}

std::string string_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);

  // A negative length means the format failed, and becomes an empty text. The arguments are
  // started again below because the first pass used them up; the second pass puts its terminator
  // on the string's own.
  std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
  va_start(args, format);
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

std::string format_time(const char* format, const std::tm& time) {
  char text[64];
  // strftime returns 0 when the result and its terminator do not fit in 64 bytes, which gives an
  // empty string.
  return {text, std::strftime(text, sizeof text, format, &time)};
}

std::string json_escape(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default: escaped += static_cast<unsigned char>(c) < ' ' ? string_printf("\\u%04x", c) : std::string(1, c);
    }
  }
  return escaped;
}

std::string url_origin(std::string_view url) {
  constexpr std::string_view kSeparator = "://";
  constexpr std::string_view kSchemeCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  const std::size_t scheme_size = url.find(kSeparator);
  // A "://" that follows anything but a scheme's letters stands in a query, after what must not be logged.
  if (scheme_size == 0 || scheme_size == std::string_view::npos ||
      url.substr(0, scheme_size).find_first_not_of(kSchemeCharacters) != std::string_view::npos) {
    return "unknown";
  }

  const std::string_view prefix = url.substr(0, scheme_size + kSeparator.size());
  std::string_view host = url.substr(prefix.size());
  // Up to the last '@' before the query: a password may well hold a '/'.
  if (const std::size_t at = host.substr(0, host.find_first_of("?#")).rfind('@'); at != std::string_view::npos) {
    host.remove_prefix(at + 1);
  }
  // The user information has to be gone by now, or a '/' in a password would end the host early:
  // "me:a/b@cam:554/live" leaves "cam:554".
  host = host.substr(0, host.find_first_of("/?#"));
  return host.empty() ? "unknown" : std::string(prefix).append(host);
}

}  // namespace qavra
