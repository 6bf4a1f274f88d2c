#include "engine/cloud/service.h"

#include <cstdio>
#include <random>

#include "engine/http/url.h"
#include "engine/logger.h"
#include "engine/text.h"

namespace qavra::engine {
namespace {

constexpr size_t kMaxTokenLength = 615;

std::string make_nonce() {
  std::random_device random("/dev/urandom");
  char nonce[33];
  std::snprintf(nonce, sizeof nonce, "%08x%08x%08x%08x", random(), random(), random(), random());
  return nonce;
}

/// Builds a JSON object member by member. If memory runs out on the way, it is left empty.
class RequestBody {
 public:
  RequestBody& text(const char* name, const char* value) { return add(name, cJSON_CreateString(value)); }
  RequestBody& number(const char* name, int value) { return add(name, cJSON_CreateNumber(value)); }
  RequestBody& flag(const char* name, bool on) { return number(name, on ? -1 : 0); }
  RequestBody& list(const char* name, const char* only) { return add(name, cJSON_CreateStringArray(&only, 1)); }

  Owned<char, cJSON_free> serialise() const { return Owned<char, cJSON_free>(cJSON_PrintUnformatted(object_.get())); }

 private:
  RequestBody& add(const char* name, cJSON* value) {
    if (!cJSON_AddItemToObject(object_.get(), name, value)) {
      cJSON_Delete(value);
      object_.reset();
    }
    return *this;
  }

  Json object_{cJSON_CreateObject()};
};

ServiceReply post(const EngineConfig& cfg, const char* path, std::string_view headers, const RequestBody& body,
                  const RedirectHandler& on_redirect) {
  const auto text = body.serialise();
  if (!text) {
    log_error("%s request to %s: cannot serialise the body\n", __func__, path);
    return {kHttpFailed};
  }
  return service_request(cfg.uk, append_path(cfg.endpoint, path), headers, text.get(), on_redirect);
}

int read_route(const ServiceReply& reply, SignalRoute& route) {
  if (reply.result != 0) return reply.result;
  const char* const connect_string = text_member(reply.data.get(), "connect_str");
  const auto decoded = connect_string ? decode_connect_string(connect_string) : std::nullopt;
  if (!decoded) {
    note_service_failure(QAVRA_E_UNEXPECTED_RESPONSE,
                         connect_string ? "the reply's connect_str cannot be decoded" : "the reply has no connect_str");
    return QAVRA_E_UNEXPECTED_RESPONSE;
  }
  route = *decoded;
  if (const int ttl = int_member(reply.data.get(), "ttl").value_or(0); ttl > 0) route.ttl_seconds = ttl;
  return 0;
}

}  // namespace

int start_device(const EngineConfig& cfg, const RedirectHandler& on_redirect, SignalRoute& route) {
  RequestBody body;
  // "chip" and "os" are constants of the protocol that services match on; they do not describe this machine.
  body.text("local_id", cfg.uk.device_id.c_str())
      .text("chip", "aarch64")
      .text("os", "macos")
      .text("network", cfg.network_type == kNetworkCellular ? "4g" : "wifi")
      .text("sdkver", qavra_version_str)
      .list("p2p_protocols", "qxwebrtc2")
      .flag("wakeup", cfg.wakeup)
      .flag("restricted_network", cfg.restricted_network);
  if (!cfg.iccid.empty()) body.text("iccid", cfg.iccid.c_str());
  body.text("nonce", make_nonce().c_str()).number("ts", 0);
  return read_route(post(cfg, "/v1/start", "", body, on_redirect), route);
}

int look_up_peer(const EngineConfig& cfg, std::string_view token, const char* peer_id,
                 const RedirectHandler& on_redirect, SignalRoute& route) {
  const std::string headers = "Authorization: Bearer " + std::string(token) + "\r\n";
  return read_route(post(cfg, "/v1/connect", headers, RequestBody().text("peer_id", peer_id), on_redirect), route);
}

bool is_valid_token(std::string_view token) { return token.size() <= kMaxTokenLength && !has_control(token); }

}  // namespace qavra::engine
