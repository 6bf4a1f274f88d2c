#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qavra::engine {

/// A URL taken apart. "ws" counts as "http" and "wss" as "https".
struct HttpUrl {
  bool tls = false;
  std::string user_info;  ///< "user:password", or empty.
  std::string host;
  uint16_t port = 0;
  std::string target;  ///< Path and query; never empty.

  uint16_t default_port() const { return tls ? 443 : 80; }
};

/// Refuses, with a log line, an unknown scheme, a bad port, a part that is too long, and any blank
/// or control character.
std::optional<HttpUrl> http_parse_url(std::string_view url);

/// `url` as it may be logged: its origin alone, for the user information, path and query may carry secrets.
std::string loggable_url(std::string_view url);

/// `url` with `path` added to its path, before the query if it has one.
std::string append_path(std::string_view url, std::string_view path);

}  // namespace qavra::engine
