/*
 * Takes http, https, ws and wss URLs apart and derives two texts from a URL: one fit for the log
 * and one with a longer path. Parsing cuts from the left, first the scheme, then the authority,
 * and leaves the rest as the target. loggable_url does its own cutting, since http_parse_url also
 * calls it for URLs that the parser has just refused.
 */
#include "engine/http/url.h"

#include <algorithm>

#include "engine/logger.h"
#include "engine/text.h"

namespace qavra::engine {
namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kSchemeCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
constexpr size_t kMaxHostLength = 95;
constexpr size_t kMaxUserInfoLength = 95;
constexpr size_t npos = std::string_view::npos;

bool parse_authority(std::string_view authority, HttpUrl& url) {
  // The last '@' divides, so a password may contain one: "u:p@x@h:81" gives "u:p@x", host "h" and
  // port 81.
  if (const size_t at = authority.rfind('@'); at != npos) {
    url.user_info = authority.substr(0, at);
    if (url.user_info.find(':') == npos || at > kMaxUserInfoLength) return false;
    authority.remove_prefix(at + 1);
  }
  const size_t colon = authority.find(':');
  url.host = authority.substr(0, colon);
  // 0 stands for a port that could not be read, and the test below refuses it, as it does a
  // written 0.
  url.port = colon == npos ? url.default_port() : whole_number<uint16_t>(authority.substr(colon + 1)).value_or(0);
  return !url.host.empty() && url.host.size() <= kMaxHostLength && url.port != 0;
}

std::optional<HttpUrl> parse(std::string_view text) {
  const size_t scheme_end = text.find(kSchemeEnd);
  if (scheme_end == npos || has_control(text) || text.find(' ') != npos) return std::nullopt;

  HttpUrl url;
  const std::string_view scheme = text.substr(0, scheme_end);
  url.tls = scheme == "https" || scheme == "wss";
  if (!url.tls && scheme != "http" && scheme != "ws") return std::nullopt;

  text.remove_prefix(scheme_end + kSchemeEnd.size());
  // Without a slash, substr(0, npos) hands over the whole rest as the authority, and the target
  // becomes "/".
  const size_t slash = text.find('/');
  if (!parse_authority(text.substr(0, slash), url)) return std::nullopt;
  url.target = slash == npos ? "/" : text.substr(slash);
  return url;
}

}  // namespace

std::optional<HttpUrl> http_parse_url(std::string_view url) {
  auto parsed = parse(url);
  if (!parsed) log_error("%s invalid url: %s\n", __func__, loggable_url(url).c_str());
  return parsed;
}

std::string loggable_url(std::string_view url) {
  // Up to the last '@' before the query: in a malformed URL the password may well hold a '/'. A "://" counts only
  // after a scheme's letters: one later on may stand in the query.
  const size_t scheme_end = url.find(kSchemeEnd);
  const bool has_scheme =
      scheme_end != npos && scheme_end > 0 && url.substr(0, scheme_end).find_first_not_of(kSchemeCharacters) == npos;
  const size_t start = has_scheme ? scheme_end + kSchemeEnd.size() : 0;
  std::string_view authority = url.substr(start);
  if (const size_t at = authority.substr(0, authority.find_first_of("?#")).rfind('@'); at != npos) {
    authority.remove_prefix(at + 1);
  }
  std::string text = std::string(url.substr(0, start)).append(authority.substr(0, authority.find_first_of("/?#")));
  // A refused URL may hold line ends or escape codes, which must not reach the log as they are.
  std::ranges::replace_if(text, is_control, '?');
  return text;
}

std::string append_path(std::string_view url, std::string_view path) {
  const size_t scheme_end = url.find(kSchemeEnd);
  const size_t query = url.find('?', scheme_end == npos ? 0 : scheme_end + kSchemeEnd.size());
  if (query == npos) return std::string(url).append(path);
  return std::string(url.substr(0, query)).append(path).append(url.substr(query));
}

}  // namespace qavra::engine
