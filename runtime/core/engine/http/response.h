#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/http_limits.h"

/// The HTTP/1.x reply parser. It reads from any source, so it runs without a network.
namespace qavra::engine {

struct HttpResponse {
  int status = 0;  ///< 0 when the reply was not HTTP/1.x.
  std::string body;
  std::string location;
  uint8_t redirect = 0;  ///< The number in "X-Qx-Redirect".
  std::string trailing;  ///< What had already arrived beyond the end of this reply.
};

enum class HttpEvent {
  kStatus = 0,    ///< The value is the status code.
  kLength = 1,    ///< The value is the announced length of the body.
  kBody = 2,      ///< The data is the next piece of the body.
  kTrailing = 3,  ///< The data, often empty, follows the reply.
  kHeader = 4,    ///< The data is a header line that the parser does not read itself.
};

/// Receives a reply piece by piece. A non-zero result ends the parse with that result.
using HttpSink = std::function<int(HttpEvent event, std::string_view data, size_t value)>;

/// Fills the buffer with the next bytes and returns their number, 0 at the end, or an HttpError.
using HttpSource = std::function<int(std::span<char> buffer)>;

/// Parses one reply: its location and redirect go into `response`, all else to `sink`.
/// Returns 0, also when the server closes before the headers are complete (the status is then 0 if it had not
/// arrived); kHttpConnectionReset for a body cut short; kHttpFailed for broken framing, a bad length or two that
/// differ, a line over 4 KiB, a head over kMaxHttpHeadBytes or a body over kMaxHttpBodyBytes; or the failure of the
/// source or sink. On a failure `response` is empty.
int http_parse_response(const HttpSource& source, HttpResponse& response, const HttpSink& sink);

/// The sink that collects the status, body and trailing bytes in `response`.
HttpSink httpRespDataCb_toMem(HttpResponse& response);

void HttpCleanResponse(HttpResponse& response);

}  // namespace qavra::engine
