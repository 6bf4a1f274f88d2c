/// The HTTP(S) client behind the public API and the log upload. It logs nothing: its callers do.
#pragma once

#include <qavra/http.h>

#include <string>
#include <utility>
#include <vector>

namespace qavra::foundation::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct InternalHttpRequest {
  std::string scheme;
  std::string host;
  int32_t port = 0;  ///< 0 or less: the scheme's default.
  std::string path;
  std::string query;
  Headers headers;
  std::string body;
  int32_t connect_timeout_ms = 0;  ///< For each of the three, 0 or less stands for 10 s.
  int32_t read_timeout_ms = 0;
  int32_t write_timeout_ms = 0;
  int32_t budget_ms = 0;  ///< For the whole request, however its server trickles; 0 or less: the three together.
};

struct InternalHttpResponse {
  int32_t status = 0;
  int32_t transport_stage = 0;  ///< This client leaves both 0.
  int32_t transport_detail = 0;
  std::string body;
  Headers headers;
};

/// Whether the request can be sent as it stands: no field of it may add a line to what goes out.
bool is_valid(const InternalHttpRequest& request, QavraHttpMethod method);

const char* method_name(QavraHttpMethod method);

/// Errors: INVALID_ARGUMENT, HTTP_CLIENT_UNAVAILABLE, HTTP_TRANSPORT_FAILED, and RESOURCE_EXHAUSTED for a reply too
/// large to hold. Any HTTP status is a success. A reply is refused while it is read when its head or body passes the
/// limits of foundation/http_limits.h, or it comes in an encoding, since none is offered.
QavraError internal_http_request(const InternalHttpRequest& request, QavraHttpMethod method,
                                 InternalHttpResponse* response);

/// qavra_http_request, with a budget for the whole request (0 or less: its three time-outs together).
QavraError request_within(const QavraHttpRequest* request, QavraHttpMethod method, QavraHttpResponse* response,
                          int32_t budget_ms);

}  // namespace qavra::foundation::http
