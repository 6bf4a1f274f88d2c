#include "engine/http/client.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "engine/engine.h"
#include "engine/http/encoding.h"
#include "engine/text.h"

namespace qavra::engine {
namespace {

constexpr size_t kMaxHeadBytes = 2047;
constexpr int kStatusContinue = 100;
constexpr std::string_view kLineEnd = "\r\n";

std::string method_name(HttpMethod method) {
  constexpr std::array kNames{"GET", "PUT", "POST", "DELETE", "HEAD", "CONNECT", "OPTIONS"};
  const auto index = static_cast<size_t>(method);
  return index < kNames.size() ? kNames[index] : "";
}

/// RFC 1123 form. Not strftime, whose names follow the host application's locale.
std::string http_date(time_t now) {
  constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tm utc{};
  gmtime_r(&now, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

bool are_header_lines(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find(kLineEnd);
    if (end == 0 || end == std::string_view::npos || has_control(text.substr(0, end))) return false;
    text.remove_prefix(end + kLineEnd.size());
  }
  return true;
}

bool carries_date(std::string_view headers) {
  return headers.starts_with("Date:") || headers.find("\r\nDate:") != std::string_view::npos;
}

int closing_on_failure(HttpConn& conn, int result) {
  if (result < 0) HttpConnClose(conn);
  return result;
}

bool can_reuse(const HttpConn& conn, const HttpUrl& url) {
  const bool same_origin = conn.host == url.host && conn.port == url.port && (conn.tls != nullptr) == url.tls;
  // An idle connection becomes readable when the server closes it.
  return conn.socket >= 0 && same_origin && SA_wait_timed(conn.socket, 0) == 0;
}

int _HttpConnOpen(HttpConn& conn, const HttpUrl& url, const Budget& budget) {
  if (can_reuse(conn, url)) return 0;
  TcpConnClose(conn);
  conn.host = url.host;
  conn.port = url.port;
  const int socket = TcpConnect(url.host, url.port, budget);
  if (socket < 0) return socket;
  conn.socket = socket;
  return url.tls ? MbedTlsConnInit(conn, url.host, budget) : 0;
}

}  // namespace

bool carries(std::string_view headers, std::string_view name) {
  const auto same_letter = [](char a, char b) { return (a | 0x20) == (b | 0x20); };
  while (!headers.empty()) {
    const size_t end = headers.find(kLineEnd);
    const std::string_view line = headers.substr(0, end);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::ranges::equal(line.substr(0, name.size()), name, same_letter)) {
      return true;
    }
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + kLineEnd.size());
  }
  return false;
}

std::optional<std::string> build_request_head(HttpMethod method, const HttpUrl& url, const HttpRequestOptions& options,
                                              size_t content_length, time_t now) {
  if (!are_header_lines(options.headers)) return std::nullopt;

  std::string head = method_name(method) + " " + url.target + " HTTP/1.1\r\nHost: " + url.host;
  if (url.port != url.default_port()) head += ":" + std::to_string(url.port);
  head += kLineEnd;
  if (!carries_date(options.headers)) head += "Date: " + http_date(now) + "\r\n";
  // A request carries one credential: the caller's token or signature goes before the endpoint's user and password.
  if (!url.user_info.empty() && !carries(options.headers, "Authorization")) {
    head += "Authorization: Basic " + to_base64(url.user_info) + "\r\n";
  }
  if (method != HttpMethod::kGet && content_length != 0) {
    head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  }
  head += options.headers;
  head += kLineEnd;
  if (head.size() > kMaxHeadBytes) return std::nullopt;
  return head;
}

int HttpSendHead(HttpConn& conn, HttpMethod method, std::string_view url, const HttpRequestOptions& options,
                 size_t content_length, const Budget& budget) {
  const auto parts = http_parse_url(url);
  if (!parts) return closing_on_failure(conn, kHttpBadUrl);
  const auto head = build_request_head(method, *parts, options, content_length, SA_time(nullptr));
  if (!head) return closing_on_failure(conn, kHttpBadUrl);
  if (const int error = _HttpConnOpen(conn, *parts, budget)) return closing_on_failure(conn, error);
  return closing_on_failure(conn, TcpConnWaitWriteN(conn, *head, budget));
}

int HttpSimpleRequest(HttpConn& conn, HttpMethod method, std::string_view url, const HttpRequestOptions& options,
                      std::string_view body, const Budget& budget) {
  const int head_bytes = HttpSendHead(conn, method, url, options, body.size(), budget);
  if (head_bytes < 0 || method == HttpMethod::kGet) return head_bytes;
  const int body_bytes = closing_on_failure(conn, TcpConnWaitWriteN(conn, body, budget));
  return body_bytes < 0 ? body_bytes : head_bytes + body_bytes;
}

int HttpRecvResponseWithCB(HttpConn& conn, HttpResponse& response, const HttpSink& sink, const Budget& budget) {
  // An interim reply and the final one often arrive in one read.
  std::string carried = std::exchange(response.trailing, {});
  const auto source = [&](std::span<char> buffer) {
    if (carried.empty()) return TcpConnWaitRead(conn, buffer, budget);
    const size_t size = carried.copy(buffer.data(), buffer.size());
    carried.erase(0, size);
    return static_cast<int>(size);
  };
  return http_parse_response(source, response, sink);
}

int HttpRecvResponse(HttpConn& conn, HttpResponse& response, const Budget& budget) {
  return closing_on_failure(conn, HttpRecvResponseWithCB(conn, response, httpRespDataCb_toMem(response), budget));
}

int do_http(HttpConn& conn, HttpMethod method, std::string_view url, const HttpRequestOptions& options,
            std::string_view body, int budget_ms, HttpResponse& response) {
  const Budget budget(budget_ms);
  response = {};
  if (const int sent = HttpSimpleRequest(conn, method, url, options, body, budget); sent < 0) {
    return sent;
  }
  do {
    if (const int error = HttpRecvResponse(conn, response, budget)) return error;
  } while (response.status == kStatusContinue);
  return 0;
}

int http_get(HttpConn& conn, std::string_view url, const HttpRequestOptions& options, int budget_ms,
             HttpResponse& response) {
  return do_http(conn, HttpMethod::kGet, url, options, {}, budget_ms, response);
}

void HttpConnClose(HttpConn& conn) {
  TcpConnClose(conn);
  conn.host.clear();
  conn.port = 0;
}

}  // namespace qavra::engine
