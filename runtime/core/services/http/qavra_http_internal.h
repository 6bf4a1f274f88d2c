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

/// Errors: INVALID_ARGUMENT, HTTP_CLIENT_UNAVAILABLE, HTTP_TRANSPORT_FAILED. Any HTTP status is a success.
QavraError internal_http_request(const InternalHttpRequest& request, QavraHttpMethod method,
                                 InternalHttpResponse* response);

}  // namespace qavra::foundation::http
