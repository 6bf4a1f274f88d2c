/*
 * Answers two POST routes with a connect string that bundles the signalling address with a fresh
 * signalling token. A device proves itself with a signature and a nonce and gets a listener token
 * without expiry; a caller shows an access token and gets an expiring token for one peer. Both
 * handlers check credentials before they parse the body, and return a Refusal at the first check
 * that fails. The nonces kept per device are the only state the service changes between requests.
 */
#include "cloud/connection_service.h"

#include <algorithm>
#include <array>

#include "build_settings.h"
#include "cloud/credentials.h"
#include "cloud/log.h"
#include "cloud/signal_hub.h"
#include "wire/text.h"

namespace qavra::cloud {
namespace {

using rtc::Json;

constexpr std::array<std::uint8_t, 8> kScrambleTable{QAVRA_CONNECT_SCRAMBLE_TABLE};
constexpr std::size_t kMaxNonceLength = 64;
constexpr std::size_t kNoncesKept = 4096;

constexpr Refusal kBadSignature{40100, "the request is not signed by a known device"};
constexpr Refusal kUnknownToken{40101, "the access token is not valid"};
constexpr Refusal kExpiredToken{40102, "the access token has expired"};
constexpr Refusal kReplayedNonce{40103, "the nonce has been used before"};
constexpr Refusal kPeerForbidden{40300, "the access token may not call this peer"};
constexpr Refusal kUnknownPeer{40401, "no such peer"};

std::string connect_string(const Request& request, const std::string& signal_token, std::int64_t ttl) {
  Json protocol = Json::object()
                      .set("signal_addr", "wss://" + request.authority + kSignalPath)
                      .set("signal_token", signal_token)
                      .set("ttl", ttl);
  std::string text = Json::object().set("p2p_protocols", Json::object().set("qxwebrtc2", std::move(protocol))).dump();
  // The table repeats every eight bytes, so the byte at index 9 meets entry 1. The XOR can yield
  // any byte value, hence the base64 afterwards; the same XOR on the decoded bytes restores the
  // JSON.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] ^= static_cast<char>(kScrambleTable[i % kScrambleTable.size()]);
  return to_base64(text);
}

}  // namespace

// The set answers the lookup and the deque keeps the order of arrival. Both hold the same nonces,
// so they must change together; a repeated nonce changes neither.
bool ConnectionService::Nonces::add(const std::string& nonce) {
  if (!known_.insert(nonce).second) return false;
  by_age_.push_back(nonce);
  if (by_age_.size() > kNoncesKept) {
    // The set entry goes first, since the key is read from the front that pop_front destroys.
    known_.erase(by_age_.front());
    by_age_.pop_front();
  }
  return true;
}

// The handlers capture `this` and the service keeps `config` by reference, so both must outlive
// the requests that the server dispatches.
ConnectionService::ConnectionService(const Config& config, HttpsServer& server) : config_(config) {
  server.on_post("/v1/start", [this](const Request& request) { return start_device(request); });
  server.on_post("/v1/connect", [this](const Request& request) { return look_up_peer(request); });
}

Outcome ConnectionService::start_device(const Request& request) {
  const auto device = signing_device(request);
  if (!device) return kBadSignature;
  const auto body = Json::parse(request.body);
  // Both sides are optionals, so a missing local_id also differs from the signing device.
  if (!body || (*body)["local_id"].text() != device) return kMalformedRequest;
  const std::string nonce = (*body)["nonce"].text().value_or("");
  if (!rtc::is_token(nonce, kMaxNonceLength)) return kMalformedRequest;
  // Recorded last: a request refused above uses up no nonce, and operator[] makes an entry only
  // for a device whose signature matched.
  if (!nonces_[*device].add(nonce)) return kReplayedNonce;

  log_line("[start] device=%s", device->c_str());
  const std::string token = make_signal_token(config_, Role::kListener, *device, kNeverExpires);
  return Json::object().set("connect_str", connect_string(request, token, 0));
}

Outcome ConnectionService::look_up_peer(const Request& request) const {
  const std::int64_t now = std::time(nullptr);
  const AccessToken* access = find_token(request);
  if (!access) return kUnknownToken;
  if (access->expires && *access->expires <= now) return kExpiredToken;
  const auto body = Json::parse(request.body);
  const auto peer = body ? (*body)["peer_id"].text() : std::nullopt;
  if (!peer) return kMalformedRequest;
  // make_signal_token throws for an unlisted device, so this check has to precede it.
  if (!config_.device_secrets.contains(*peer)) return kUnknownPeer;
  if (!access->devices.contains(*peer)) return kPeerForbidden;

  log_line("[connect] peer=%s", peer->c_str());
  // The earlier limit wins. With 600 seconds configured and an access token that ends in 100,
  // `expires` is now + 100 and the ttl 90. Without an expiry, INT64_MAX leaves the configured span
  // to decide.
  const std::int64_t expires = std::min(now + config_.caller_token_seconds, access->expires.value_or(INT64_MAX));
  // Clients cache the token for the ttl; the last tenth leaves them time to use it.
  const std::int64_t ttl = (expires - now) * 9 / 10;
  const std::string token = make_signal_token(config_, Role::kCaller, *peer, expires);
  return Json::object().set("ttl", ttl).set("connect_str", connect_string(request, token, ttl));
}

std::optional<std::string> ConnectionService::signing_device(const Request& request) const {
  const std::string_view credentials = request.credentials("QXSigV2").value_or("");
  // Signatures contain no dot, so the last one is the separator even if the device's name has
  // dots: "cam.7.abc" splits into "cam.7" and "abc".
  const std::size_t dot = credentials.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto device = config_.device_secrets.find(std::string(credentials.substr(0, dot)));
  if (device == config_.device_secrets.end()) return std::nullopt;
  const std::string expected = request_signature(device->second, request.path, request.query, request.body);
  if (!secrets_equal(credentials.substr(dot + 1), expected)) return std::nullopt;
  return device->first;
}

// The result points into config_.tokens, so it holds only while that list is unchanged.
const AccessToken* ConnectionService::find_token(const Request& request) const {
  const std::string_view given = request.credentials("Bearer").value_or("");
  const auto found =
      std::ranges::find_if(config_.tokens, [&](const AccessToken& known) { return secrets_equal(given, known.token); });
  return found == config_.tokens.end() ? nullptr : &*found;
}

}  // namespace qavra::cloud
