#include "engine/cloud/envelope.h"

#include "engine/cloud/signature.h"
#include "engine/http/client.h"
#include "engine/logger.h"
#include "engine/text.h"

namespace qavra::engine {
namespace {

constexpr int kRequestBudgetMs = 10000;
constexpr int kStatusOk = 200;

bool is_redirect(int status) { return status >= 300 && status <= 399; }

std::string request_headers(const DeviceIdentity& identity, const std::string& url, std::string_view extra_headers,
                            std::string_view body) {
  std::string headers = body.empty() ? "" : "Content-Type:application/json;charset=UTF-8\r\n";
  if (extra_headers.find("Authorization") == std::string_view::npos && !identity.secret_key.empty()) {
    headers +=
        "Authorization: QXSigV2 " + identity.device_id + "." + sign_request(url, body, identity.secret_key) + "\r\n";
  }
  return headers.append(extra_headers);
}

ServiceReply parse_content(const char* url, const HttpResponse& response) {
  constexpr char kLogName[] = "_parseContent";
  if (response.body.empty()) {
    log_error("%s request to %s: With Empty Response\n", kLogName, url);
    return {QAVRA_E_UNEXPECTED_RESPONSE};
  }
  const Json root = parse_json(response.body);
  if (!cJSON_IsObject(root.get())) {
    log_error("%s request to %s: %s\n", kLogName, url, response.body.c_str());
    return {QAVRA_E_UNEXPECTED_RESPONSE};
  }
  const bool has_code = member(root.get(), "code") != nullptr;
  const int code = int_member(root.get(), "code").value_or(QAVRA_E_UNEXPECTED_RESPONSE);
  if (has_code && code != 0 && code != kStatusOk) {
    log_error("%s request to %s: %d(%s)\n", kLogName, url, code, or_else(text_member(root.get(), "message"), ""));
    return {code};
  }
  ServiceReply reply{response.redirect != 0 ? kServiceRedirected : 0};
  if (has_code && !cJSON_IsNull(member(root.get(), "data"))) {
    reply.data.reset(cJSON_DetachItemFromObjectCaseSensitive(root.get(), "data"));
  }
  return reply;
}

}  // namespace

ServiceReply read_service_reply(std::string_view url, const HttpResponse& response,
                                const RedirectHandler& on_redirect) {
  constexpr char kLogName[] = "_svcReq_s_";
  const std::string logged_url = loggable_url(url);
  if (response.status == kStatusOk) return parse_content(logged_url.c_str(), response);

  if (is_redirect(response.status)) {
    log_error("%s request to %s, status %d, location: %s\n", kLogName, logged_url.c_str(), response.status,
              loggable_url(response.location).c_str());
    on_redirect(response.location);
  } else {
    log_error("%s request to %s, status %d: %s\n", kLogName, logged_url.c_str(), response.status,
              response.body.c_str());
  }
  // Status 0, a reply that was not HTTP, must not read as success.
  return {response.status != 0 ? response.status : QAVRA_E_UNEXPECTED_RESPONSE};
}

ServiceReply service_request(const DeviceIdentity& identity, const std::string& url, std::string_view extra_headers,
                             std::string_view body, const RedirectHandler& on_redirect) {
  const HttpRequestOptions options{request_headers(identity, url, extra_headers, body)};
  HttpConn conn;
  HttpResponse response;
  const int error = body.empty() ? http_get(conn, url, options, kRequestBudgetMs, response)
                                 : do_http(conn, HttpMethod::kPost, url, options, body, kRequestBudgetMs, response);
  HttpConnClose(conn);
  if (error != 0) return {error};
  return read_service_reply(url, response, on_redirect);
}

}  // namespace qavra::engine
