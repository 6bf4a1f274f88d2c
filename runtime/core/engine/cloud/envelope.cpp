/*
 * Sends one request to the connection service and boils the answer down to a result code and
 * optional data. Transport errors are handled where the request is sent; anything that was
 * answered goes on to be read by its HTTP status and, for a 200, by the code inside its JSON. Each
 * failure also leaves a code and a reason in a record kept per thread, which the caller can read
 * until that thread's next request.
 */
#include "engine/cloud/envelope.h"

#include <algorithm>
#include <optional>

#include "engine/cloud/signature.h"
#include "engine/http/client.h"
#include "engine/logger.h"
#include "engine/text.h"

namespace qavra::engine {
namespace {

constexpr int kRequestBudgetMs = 10000;
constexpr int kStatusOk = 200;
/// A message from the server is shown as it came, but on one line and no longer than this.
constexpr size_t kMaxReasonBytes = 200;

// One per thread, so that simultaneous requests do not overwrite each other's reasons. It has to
// be read on the thread that made the request.
thread_local ServiceFailure t_last_failure;

/// Text from the server, fit for one line of a log.
std::string one_line(std::string_view text) {
  std::string line(text.substr(0, kMaxReasonBytes));
  std::ranges::replace_if(line, is_control, ' ');
  return line;
}

/// The code and message of a refusal in a reply's body, if it has them.
std::optional<ServiceFailure> refusal_in(const Json& root) {
  const auto code = int_member(root.get(), "code");
  // In a body both 0 and 200 stand for success, so neither is a refusal, and nor is a code that is
  // missing or not a number.
  if (!code || *code == 0 || *code == kStatusOk) return std::nullopt;
  return ServiceFailure{*code, one_line(or_else(text_member(root.get(), "message"), ""))};
}

const char* describe_http_error(int error) {
  switch (error) {
    case kHttpTimeout: return "no answer in time";
    case kHttpConnectionReset: return "the server closed the connection";
    case kHttpUnresolved: return "the server's name does not resolve";
    case kHttpConnectFailed: return "cannot connect to the server";
    case kHttpRefused: return "the server refused the connection";
    case kHttpHandshakeFailed: return "the TLS handshake failed";
    case kHttpSendFailed: return "cannot send the request";
    case kHttpBadUrl: return "the endpoint is not a URL that can be requested";
    default: return "the request failed";
  }
}

std::string describe_transport_failure(int error) {
  const std::string& detail = last_connect_failure();
  return describe_http_error(error) + (detail.empty() ? "" : ": " + detail);
}

bool is_redirect(int status) { return status >= 300 && status <= 399; }

std::string request_headers(const DeviceIdentity& identity, const std::string& url, std::string_view extra_headers,
                            std::string_view body) {
  std::string headers = body.empty() ? "" : "Content-Type:application/json;charset=UTF-8\r\n";
  // The caller's own header wins if it contains this exact spelling. A device without a secret key
  // sends its request unsigned.
  if (extra_headers.find("Authorization") == std::string_view::npos && !identity.secret_key.empty()) {
    // The signature is made from the URL and the body, so both must be sent exactly as they were
    // passed in here.
    headers +=
        "Authorization: QXSigV2 " + identity.device_id + "." + sign_request(url, body, identity.secret_key) + "\r\n";
  }
  return headers.append(extra_headers);
}

ServiceReply parse_content(const char* url, const HttpResponse& response) {
  constexpr char kLogName[] = "_parseContent";
  if (response.body.empty()) {
    log_error("%s request to %s: With Empty Response\n", kLogName, url);
    note_service_failure(QAVRA_E_UNEXPECTED_RESPONSE, "the reply is empty");
    return {QAVRA_E_UNEXPECTED_RESPONSE};
  }
  const Json root = parse_json(response.body);
  if (!cJSON_IsObject(root.get())) {
    log_error("%s request to %s: %s\n", kLogName, url, response.body.c_str());
    note_service_failure(QAVRA_E_UNEXPECTED_RESPONSE, "the reply is not a JSON object");
    return {QAVRA_E_UNEXPECTED_RESPONSE};
  }
  const bool has_code = member(root.get(), "code") != nullptr;
  // A code that is present but not a number takes the fallback value and so fails below, where
  // refusal_in finds nothing and the fixed reason is used. An object with no code at all counts as
  // a success without data.
  const int code = int_member(root.get(), "code").value_or(QAVRA_E_UNEXPECTED_RESPONSE);
  if (has_code && code != 0 && code != kStatusOk) {
    log_error("%s request to %s: %d(%s)\n", kLogName, url, code, or_else(text_member(root.get(), "message"), ""));
    t_last_failure = refusal_in(root).value_or(ServiceFailure{code, "the reply's code is not a number"});
    return {code};
  }
  ServiceReply reply{response.redirect != 0 ? kServiceRedirected : 0};
  if (has_code && !cJSON_IsNull(member(root.get(), "data"))) {
    // Detaching moves the item out of the tree, so it outlives `root`, which is freed on return.
    // If there is no "data", cJSON gives null and the reply simply has none.
    reply.data.reset(cJSON_DetachItemFromObjectCaseSensitive(root.get(), "data"));
  }
  return reply;
}

}  // namespace

ServiceReply read_service_reply(std::string_view url, const HttpResponse& response,
                                const RedirectHandler& on_redirect) {
  constexpr char kLogName[] = "_svcReq_s_";
  const std::string logged_url = loggable_url(url);
  // Cleared first, so that a success does not leave the reason of an earlier failure behind.
  t_last_failure = {};
  // No other status counts as success: a 204 ends in the last branch below and is returned as 204.
  if (response.status == kStatusOk) return parse_content(logged_url.c_str(), response);

  if (is_redirect(response.status)) {
    log_error("%s request to %s, status %d, location: %s\n", kLogName, logged_url.c_str(), response.status,
              loggable_url(response.location).c_str());
    note_service_failure(response.status, "redirected to " + one_line(loggable_url(response.location)));
    // The redirect is not followed here. The handler is told the new location, and the caller
    // still gets the status, such as 302. The handler must not be empty, as calling an empty
    // std::function throws.
    on_redirect(response.location);
  } else {
    log_error("%s request to %s, status %d: %s\n", kLogName, logged_url.c_str(), response.status,
              response.body.c_str());
    // A server may put its refusal's code and message in the body of an error status too.
    note_service_failure(response.status, "HTTP status " + std::to_string(response.status));
    // This changes the recorded reason but not the result: a status of 500 whose body has code
    // 1234 returns 500 and records 1234.
    if (const auto refusal = refusal_in(parse_json(response.body))) t_last_failure = *refusal;
  }
  // Status 0, a reply that was not HTTP, must not read as success.
  return {response.status != 0 ? response.status : QAVRA_E_UNEXPECTED_RESPONSE};
}

ServiceReply service_request(const DeviceIdentity& identity, const std::string& url, std::string_view extra_headers,
                             std::string_view body, const RedirectHandler& on_redirect) {
  const HttpRequestOptions options{request_headers(identity, url, extra_headers, body)};
  HttpConn conn;
  HttpResponse response;
  // An empty body selects GET, which is also why request_headers leaves out the content type for
  // it.
  const int error = body.empty() ? http_get(conn, url, options, kRequestBudgetMs, response)
                                 : do_http(conn, HttpMethod::kPost, url, options, body, kRequestBudgetMs, response);
  // Closed before the error is examined, so that both outcomes release the connection.
  HttpConnClose(conn);
  if (error != 0) {
    std::string reason = describe_transport_failure(error);
    // As a server that speaks only TLS does when it is spoken to in plain text.
    if (error == kHttpConnectionReset && url.starts_with("http://")) reason += "; does it want https://?";
    note_service_failure(error, std::move(reason));
    return {error};
  }
  return read_service_reply(url, response, on_redirect);
}

// The reference is to the live record, which this thread's next request overwrites; copy it to
// keep it longer.
const ServiceFailure& last_service_failure() { return t_last_failure; }

void note_service_failure(int code, std::string reason) { t_last_failure = {code, std::move(reason)}; }

}  // namespace qavra::engine
