#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "engine/http/response.h"
#include "engine/http/tcp.h"
#include "engine/http/url.h"

/// The engine's blocking HTTP/1.1 client. Failures are HttpError codes and leave the connection
/// closed; after a success it stays open and serves the next request to the same origin.
namespace qavra::engine {

enum class HttpMethod { kGet, kPut, kPost, kDelete, kHead, kConnect, kOptions };

struct HttpRequestOptions {
  std::string headers;  ///< Whole header lines, each ending in "\r\n".
};

/// Sends a request and reads its final reply, all within `budget_ms` (negative: no limit).
/// Returns 0 for any reply, also for one that is not HTTP: that one has status 0.
int do_http(HttpConn& conn, HttpMethod method, std::string_view url, const HttpRequestOptions& options,
            std::string_view body, int budget_ms, HttpResponse& response);
int http_get(HttpConn& conn, std::string_view url, const HttpRequestOptions& options, int budget_ms,
             HttpResponse& response);

/// Closes the connection and forgets its origin.
void HttpConnClose(HttpConn& conn);

/// Whether one of the lines is the header `name`, in any case. The last line need not end in "\r\n".
bool carries(std::string_view headers, std::string_view name);

/// The request head, unless it would exceed 2 KiB or the extra headers are not whole, clean lines.
std::optional<std::string> build_request_head(HttpMethod method, const HttpUrl& url, const HttpRequestOptions& options,
                                              size_t content_length, time_t now);

/// The steps of a request. The two that send return the number of bytes written.
int HttpSendHead(HttpConn& conn, HttpMethod method, std::string_view url, const HttpRequestOptions& options,
                 size_t content_length, const Budget& budget);
int HttpSimpleRequest(HttpConn& conn, HttpMethod method, std::string_view url, const HttpRequestOptions& options,
                      std::string_view body, const Budget& budget);
/// Reads one reply, beginning with the trailing bytes that an earlier one left in `response`.
int HttpRecvResponseWithCB(HttpConn& conn, HttpResponse& response, const HttpSink& sink, const Budget& budget);
int HttpRecvResponse(HttpConn& conn, HttpResponse& response, const Budget& budget);

}  // namespace qavra::engine
