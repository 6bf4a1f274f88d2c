#include "services/http/authority.h"

#include <cstdint>

#include "foundation/text.h"

namespace qavra::foundation::http {

std::optional<Authority> parse_authority(std::string_view text) {
  Authority authority{std::string(text)};
  // The colons of a bracketed IPv6 address are not a port's.
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos && !text.ends_with(']')) {
    authority.host = text.substr(0, colon);
    authority.port = parse_integer<std::uint16_t>(text.substr(colon + 1)).value_or(0);
    if (authority.port == 0) return std::nullopt;
  }
  if (authority.host.empty()) return std::nullopt;
  return authority;
}

std::string trim_scheme_and_path(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("http://")) url.remove_prefix(url.find('/') + 2);
  return std::string(url.substr(0, url.find('/')));
}

std::string server_of_url(std::string_view url) {
  const std::string authority = trim_scheme_and_path(url);
  return authority.substr(authority.rfind('@') + 1);
}

}  // namespace qavra::foundation::http
