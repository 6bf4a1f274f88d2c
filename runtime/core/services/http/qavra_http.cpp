/*
 * Offers HTTP requests through a C interface, answered by the internal client or by a registered
 * mock handler. request_within() checks and converts the request, empties the response, then calls
 * the handler or runs the client within a budget and copies its answer into malloc'ed memory. The
 * body belongs to the caller until qavra_http_response_dispose() frees it. Since a new request
 * disposes of the old response, the structure must be initialised before its first use.
 */
#include <qavra/http.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "foundation/exception_barrier.h"
#include "foundation/text.h"
#include "services/http/qavra_http_internal.h"

using namespace qavra;
using namespace qavra::foundation::http;

namespace {

constinit struct QavraHttpMockRegistry {
  std::mutex mutex;  // Guards the other two.
  QavraHttpMockHandler handler = nullptr;
  void* user_data = nullptr;
} g_qavra_http_mock_registry;

bool has_valid_numbers(const QavraHttpRequest& request) {
  // A null pointer is fine for an empty array. A negative count is refused before it can turn into
  // a huge size.
  const auto is_valid_array = [](const void* first, int32_t count) { return count == 0 || (count > 0 && first); };
  // A time-out of -1 or 0 passes and later becomes the client's default; -2 is refused.
  return request.port <= UINT16_MAX && is_valid_array(request.headers, request.header_count) &&
         is_valid_array(request.body, request.body_length) &&
         std::min({request.connect_timeout_ms, request.read_timeout_ms, request.write_timeout_ms}) >= -1;
}

std::optional<InternalHttpRequest> to_internal(const QavraHttpRequest& request) {
  if (!has_valid_numbers(request)) return std::nullopt;
  InternalHttpRequest internal{
      .scheme = or_empty(request.scheme),
      .host = or_empty(request.host),
      .port = static_cast<int32_t>(request.port),
      .path = or_empty(request.path),
      .query = or_empty(request.query),
      .connect_timeout_ms = request.connect_timeout_ms,
      .read_timeout_ms = request.read_timeout_ms,
      .write_timeout_ms = request.write_timeout_ms,
  };
  for (const QavraHttpHeader& header : std::span(request.headers, request.header_count)) {
    if (!header.name || !header.value) return std::nullopt;
    internal.headers.emplace_back(header.name, header.value);
  }
  // Copied by length, so zero bytes in the body survive.
  if (request.body_length > 0) internal.body.assign(static_cast<const char*>(request.body), request.body_length);
  return internal;
}

QavraError copy_response(const InternalHttpResponse& from, QavraHttpResponse& to) {
  to.status = from.status;
  if (from.body.empty()) return QAVRA_ERROR_OK;
  // Relies on `to.body` being null on entry. A body whose length does not fit an int32_t skips the
  // allocation and ends in the same error as a failed malloc(). The extra byte holds the
  // terminator, which `body_length` leaves out.
  if (from.body.size() <= INT32_MAX) to.body = static_cast<char*>(std::malloc(from.body.size() + 1));
  if (!to.body) return QAVRA_ERROR_RESOURCE_EXHAUSTED;
  std::memcpy(to.body, from.body.c_str(), from.body.size() + 1);
  to.body_length = static_cast<int32_t>(from.body.size());
  return QAVRA_ERROR_OK;
}

}  // namespace

QavraError qavra::foundation::http::request_within(const QavraHttpRequest* request, QavraHttpMethod method,
                                                   QavraHttpResponse* response, int32_t budget_ms) {
  if (!request || !response) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&]() -> QavraError {
    std::optional<InternalHttpRequest> internal = to_internal(*request);
    if (!internal || !is_valid(*internal, method)) return QAVRA_ERROR_INVALID_ARGUMENT;
    // Comes after validation, so an invalid request leaves the earlier response as it was.
    qavra_http_response_dispose(response);

    std::unique_lock lock(g_qavra_http_mock_registry.mutex);
    const QavraHttpMockHandler handler = g_qavra_http_mock_registry.handler;
    void* const user_data = g_qavra_http_mock_registry.user_data;
    // Released before the call, so a handler may itself set or clear the mock without deadlock. A
    // handler can therefore still be running after it was cleared, and its `user_data` must live
    // that long.
    lock.unlock();
    if (handler) return handler(request, method, response, user_data);

    internal->budget_ms = budget_ms;
    InternalHttpResponse answer;
    if (const QavraError error = internal_http_request(*internal, method, &answer)) return error;
    return copy_response(answer, *response);
  });
}

QavraError qavra_http_request(const QavraHttpRequest* request, QavraHttpMethod method, QavraHttpResponse* response) {
  return request_within(request, method, response, 0);
}

void qavra_http_response_dispose(QavraHttpResponse* response) {
  if (!response) return;
  // A mock handler's body ends up here too, so it must come from malloc(). The reset below makes a
  // second call harmless.
  std::free(response->body);
  *response = {};
}

QavraError qavra_http_set_mock_handler(QavraHttpMockHandler handler, void* user_data) {
  const std::lock_guard lock(g_qavra_http_mock_registry.mutex);
  g_qavra_http_mock_registry.handler = handler;
  g_qavra_http_mock_registry.user_data = user_data;
  return QAVRA_ERROR_OK;
}

void qavra_http_clear_mock_handler(void) { qavra_http_set_mock_handler(nullptr, nullptr); }
