/// The "host[:port]" in a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qavra::foundation::http {

inline constexpr int kHttpPort = 80;
inline constexpr int kHttpsPort = 443;

struct Authority {
  std::string host;
  int port = 0;  ///< 0 when none is given.
};

/// Nothing if the host is empty or the port is not a number from 1 to 65535.
std::optional<Authority> parse_authority(std::string_view text);

/// What stands between a leading "https://" or "http://", if any, and the first '/'.
std::string trim_scheme_and_path(std::string_view url);

/// The same without a user and password, which are no part of the server's name and must not reach a log.
std::string server_of_url(std::string_view url);

}  // namespace qavra::foundation::http
