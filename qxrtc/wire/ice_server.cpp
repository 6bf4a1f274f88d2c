/*
 * Converts ICE servers and the policy around them between URLs, JSON and structs. read_ice_policy
 * passes each array item to read_server, which relies on parse_ice_url for the address;
 * write_ice_policy goes the other way through format_ice_url. Reading is all or nothing: one bad
 * server or switch refuses the whole policy.
 */
#include "wire/ice_server.h"

#include <qxrtc/qxrtc.h>

#include "wire/text.h"

namespace qavra::rtc {
namespace {

constexpr std::uint16_t kDefaultPort = 3478;
constexpr std::size_t kMaxHostLength = 255;

std::optional<IceServer> read_server(JsonView object) {
  // A missing URL becomes an empty one, which has no known scheme and is refused. A missing
  // username or password just stays empty.
  auto server = parse_ice_url(object["url"].text().value_or(""));
  if (!server) return std::nullopt;
  server->username = object["username"].text().value_or("");
  server->password = object["password"].text().value_or("");
  // Strictly less, to leave room for the terminating NUL in each array.
  const bool fits = server->host.size() < sizeof(webrtc_turn_server::host) &&
                    server->username.size() < sizeof(webrtc_turn_server::username) &&
                    server->password.size() < sizeof(webrtc_turn_server::password);
  return fits ? server : std::nullopt;
}

// Has three outcomes: missing or null counts as false, a boolean gives its value, and anything
// else gives nothing, which the caller treats as an error.
std::optional<bool> read_switch(JsonView value) { return value.present() ? value.boolean() : false; }

}  // namespace

std::optional<IceServer> parse_ice_url(std::string_view url) {
  IceServer server;
  server.turn = consume(url, "turn:");
  if (!server.turn && !consume(url, "stun:")) return std::nullopt;

  // The query goes first, so that the search for the port sees only host and port.
  if (const std::size_t query = url.find('?'); query != url.npos) {
    server.tcp = url.substr(query) == "?transport=tcp";
    if (!server.tcp && url.substr(query) != "?transport=udp") return std::nullopt;
    url = url.substr(0, query);
  }

  // The last colon starts the port, so an IPv6 address needs brackets only when it has none.
  server.port = kDefaultPort;
  if (const std::size_t colon = url.rfind(':'); colon != url.npos && !url.ends_with(']')) {
    // An unreadable port becomes 0 and is refused below together with a literal 0. "host:3479"
    // gives 3479, and plain "host" keeps 3478.
    server.port = parse_number<std::uint16_t>(url.substr(colon + 1)).value_or(0);
    url = url.substr(0, colon);
  }
  if (url.starts_with('[') && url.ends_with(']')) url = url.substr(1, url.size() - 2);
  // A bracket still here was unpaired or misplaced.
  if (server.port == 0 || !is_token(url, kMaxHostLength) || url.find_first_of("[]") != url.npos) return std::nullopt;
  server.host = url;
  return server;
}

std::string format_ice_url(const IceServer& server) {
  // Only an IPv6 address has a colon in the host. The brackets keep its last group from being read
  // as the port.
  const bool ipv6 = server.host.find(':') != std::string::npos;
  return (server.turn ? "turn:" : "stun:") + (ipv6 ? '[' + server.host + ']' : server.host) + ':' +
         std::to_string(server.port) + "?transport=" + (server.tcp ? "tcp" : "udp");
}

std::optional<IcePolicy> read_ice_policy(JsonView object) {
  const JsonView servers = object["ice_servers"];
  const auto tcp_candidates = read_switch(object["tcp_candidates"]);
  const auto relay_only = read_switch(object["relay_only"]);
  if ((servers.present() && !servers.is_array()) || !tcp_candidates || !relay_only) {
    return std::nullopt;
  }
  IcePolicy policy{.servers = {}, .tcp_candidates = *tcp_candidates, .relay_only = *relay_only};
  // A missing array yields no items, and so a policy without servers.
  for (const JsonView item : servers.items()) {
    auto server = read_server(item);
    // Tested before the push, so sixteen servers pass and a seventeenth refuses the policy.
    if (!server || policy.servers.size() == IcePolicy::kMaxServers) return std::nullopt;
    policy.servers.push_back(std::move(*server));
  }
  return policy;
}

void write_ice_policy(const IcePolicy& policy, Json& object) {
  Json servers = Json::array();
  for (const IceServer& server : policy.servers) {
    servers.append(Json::object()
                       .set("url", format_ice_url(server))
                       .set("username", server.username)
                       .set("password", server.password));
  }
  object.set("ice_servers", std::move(servers));
  object.set("tcp_candidates", Json::boolean(policy.tcp_candidates));
  object.set("relay_only", Json::boolean(policy.relay_only));
}

}  // namespace qavra::rtc
