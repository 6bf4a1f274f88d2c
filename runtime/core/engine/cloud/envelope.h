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

/// Posts `body`, or gets when it is empty, blocking for up to 10 s. The request is signed as `identity` unless
/// `extra_headers` bring their own authorisation.
ServiceReply service_request(const DeviceIdentity& identity, const std::string& url, std::string_view extra_headers,
                             std::string_view body, const RedirectHandler& on_redirect);

/// The second half of a request: makes sense of the answer from `url`, and logs a refusal.
ServiceReply read_service_reply(std::string_view url, const HttpResponse& response, const RedirectHandler& on_redirect);

}  // namespace qavra::engine
