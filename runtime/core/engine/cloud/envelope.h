#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/cloud/json.h"
#include "engine/config.h"
#include "engine/http/response.h"

/// What every request to the connection service has in common: its headers, and a reply of code, message and data.
namespace qavra::engine {

/// The result of a reply that succeeded but carried a non-zero "X-Qx-Redirect" header.
inline constexpr int kServiceRedirected = 1;

using RedirectHandler = std::function<void(const std::string& location)>;

struct ServiceReply {
  int result = 0;  ///< 0, kServiceRedirected, an HttpError, an HTTP status, a service code or an engine result.
  Json data;       ///< May be null also after a success.
};

/// Why a request to the connection service failed: the service's own code and message where its reply gives them,
/// else the HTTP status or the HttpError, with what it means in words.
struct ServiceFailure {
  int code = 0;  ///< 0 after a request that succeeded.
  std::string reason;
};

/// The failure of the last request that this thread made, which the caller reads to tell a person why.
const ServiceFailure& last_service_failure();
/// Replaces it, for a reply that succeeded but cannot be used.
void note_service_failure(int code, std::string reason);

/// Posts `body`, or gets when it is empty, blocking for up to 10 s. The request is signed as `identity` unless
/// `extra_headers` bring their own authorisation.
ServiceReply service_request(const DeviceIdentity& identity, const std::string& url, std::string_view extra_headers,
                             std::string_view body, const RedirectHandler& on_redirect);

/// The second half of a request: makes sense of the answer from `url`, and logs a refusal.
ServiceReply read_service_reply(std::string_view url, const HttpResponse& response, const RedirectHandler& on_redirect);

}  // namespace qavra::engine
