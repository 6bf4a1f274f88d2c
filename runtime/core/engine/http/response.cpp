#include "engine/http/response.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "engine/engine.h"
#include "engine/text.h"

namespace qavra::engine {
namespace {

constexpr size_t kBufferBytes = 4095;
constexpr std::string_view kVersionPrefix = "HTTP/1.";
constexpr size_t kStatusOffset = 9;
constexpr std::string_view kLineEnd = "\r\n";
/// A step's result: the server closed where a reply may end without a body.
constexpr int kPeerClosed = 1;

bool same_letter(char a, char b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  return lower(a) == lower(b);
}

bool same_byte(char a, char b) { return a == b; }

/// The value of `line`, if it is the header `name`.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name, bool same(char, char)) {
  if (!std::ranges::equal(line.substr(0, name.size()), name, same)) return std::nullopt;
  return trim_blanks(line.substr(name.size()));
}

bool is_interim(int status) { return status >= 100 && status <= 199; }

/// Reads one reply through a fixed buffer. Each step returns 0 to go on, or the parse's result.
class ResponseParser {
 public:
  ResponseParser(const HttpSource& source, HttpResponse& response, const HttpSink& sink)
      : source_(source), response_(response), sink_(sink) {}

  int parse() {
    while (held_.size() < kVersionPrefix.size()) {
      if (const int received = fill(); received <= 0) return received;
    }
    if (!held_.starts_with(kVersionPrefix)) return 0;

    if (const int result = read_status()) return result == kPeerClosed ? 0 : result;
    if (const int result = read_headers()) return result == kPeerClosed ? 0 : result;
    if (is_interim(status_)) return sink_(HttpEvent::kTrailing, held_, 0);
    if (chunked_) return read_chunked_body();
    return length_ ? read_sized_body(*length_) : read_body_until_close();
  }

 private:
  /// Appends to what is held. Returns the number of new bytes, 0 at the end, or a failure.
  int fill() {
    const size_t kept = held_.size();
    if (kept == buffer_.size()) return kHttpFailed;
    if (kept > 0) std::memmove(buffer_.data(), held_.data(), kept);
    const int received = source_(std::span(buffer_).subspan(kept));
    held_ = {buffer_.data(), kept + static_cast<size_t>(std::max(received, 0))};
    return received;
  }

  /// As fill, where the reply cannot be over yet.
  int need_more() {
    const int received = fill();
    return received == 0 ? kHttpConnectionReset : std::min(received, 0);
  }

  /// The piece stays valid until the next fill.
  std::string_view take(size_t size) {
    const std::string_view piece = held_.substr(0, size);
    held_.remove_prefix(piece.size());
    return piece;
  }

  int read_line(std::string_view& line) {
    size_t end = 0;
    while ((end = held_.find(kLineEnd)) == std::string_view::npos) {
      if (const int result = need_more()) return result;
    }
    line = take(end + kLineEnd.size()).substr(0, end);
    return 0;
  }

  /// A line of the head. A close before its end ends the reply.
  int read_head_line(std::string_view& line) {
    size_t end = 0;
    while ((end = held_.find(kLineEnd)) == std::string_view::npos) {
      if (const int received = fill(); received <= 0) return received == 0 ? kPeerClosed : received;
    }
    head_bytes_ += end + kLineEnd.size();
    if (head_bytes_ > kMaxHttpHeadBytes) return kHttpFailed;
    line = take(end + kLineEnd.size()).substr(0, end);
    return 0;
  }

  int read_status() {
    std::string_view line;
    if (const int result = read_head_line(line)) return result;
    line.remove_prefix(std::min(kStatusOffset, line.size()));
    status_ = leading_number<uint16_t>(skip_blanks(line)).value_or(0);
    return sink_(HttpEvent::kStatus, {}, static_cast<size_t>(status_));
  }

  int read_headers() {
    for (;;) {
      std::string_view line;
      if (const int result = read_head_line(line)) return result;
      if (line.empty()) return 0;
      if (const int result = take_header(line)) return result;
    }
  }

  int take_header(std::string_view line) {
    if (const auto length = header_value(line, "Content-Length:", same_letter)) {
      const auto bytes = whole_number<size_t>(*length);
      // Two lengths that differ leave the end of the body to whichever reader guesses.
      if (!bytes || *bytes > kMaxHttpBodyBytes || (length_ && *length_ != *bytes)) return kHttpFailed;
      length_ = bytes;
    } else if (const auto location = header_value(line, "Location:", same_byte)) {
      response_.location = *location;
    } else if (const auto redirect = header_value(line, "X-Qx-Redirect:", same_byte)) {
      response_.redirect = static_cast<uint8_t>(leading_number<int>(*redirect).value_or(0));
    } else if (const auto encoding = header_value(line, "Transfer-Encoding:", same_letter)) {
      chunked_ = !std::ranges::search(*encoding, std::string_view("chunked"), same_letter).empty();
    } else {
      return sink_(HttpEvent::kHeader, line, line.size());
    }
    return 0;
  }

  int deliver(size_t size) {
    while (size > 0) {
      if (held_.empty()) {
        if (const int result = need_more()) return result;
      }
      const std::string_view piece = take(size);
      size -= piece.size();
      if (const int result = sink_(HttpEvent::kBody, piece, piece.size())) return result;
    }
    return 0;
  }

  int read_sized_body(size_t length) {
    if (const int result = sink_(HttpEvent::kLength, {}, length)) return result;
    if (const int result = deliver(length)) return result;
    return sink_(HttpEvent::kTrailing, held_, 0);
  }

  int read_chunked_body() {
    for (;;) {
      std::string_view line;
      if (const int result = read_line(line)) return result;
      const auto size = whole_number<size_t>(trim_blanks(line.substr(0, line.find(';'))), 16);
      if (!size || *size > kMaxHttpBodyBytes) return kHttpFailed;
      if (*size == 0) return sink_(HttpEvent::kTrailing, {}, 0);
      if (const int result = deliver(*size)) return result;
      if (const int result = read_chunk_end()) return result;
    }
  }

  int read_chunk_end() {
    while (held_.size() < kLineEnd.size()) {
      if (const int result = need_more()) return result;
    }
    if (take(kLineEnd.size()) == kLineEnd) return 0;
    sink_(HttpEvent::kTrailing, {}, 0);
    return kHttpFailed;
  }

  int read_body_until_close() {
    for (;;) {
      if (const int result = deliver(held_.size())) return result;
      if (const int received = fill(); received <= 0) return received;
    }
  }

  const HttpSource& source_;
  HttpResponse& response_;
  const HttpSink& sink_;
  std::array<char, kBufferBytes> buffer_;
  std::string_view held_;  ///< The part of the buffer that is read but not yet parsed.
  int status_ = 0;
  size_t head_bytes_ = 0;
  std::optional<size_t> length_;
  bool chunked_ = false;
};

}  // namespace

int http_parse_response(const HttpSource& source, HttpResponse& response, const HttpSink& sink) {
  response = {};
  const int result = ResponseParser(source, response, sink).parse();
  if (result != 0) HttpCleanResponse(response);
  return result;
}

HttpSink httpRespDataCb_toMem(HttpResponse& response) {
  return [&response](HttpEvent event, std::string_view data, size_t value) -> int {
    switch (event) {
      case HttpEvent::kStatus: response.status = static_cast<int>(value); break;
      case HttpEvent::kLength: response.body.reserve(value); break;
      case HttpEvent::kBody:
        if (response.body.size() + data.size() > kMaxHttpBodyBytes) return kHttpFailed;
        response.body += data;
        break;
      case HttpEvent::kTrailing: response.trailing = data; break;
      case HttpEvent::kHeader: break;
    }
    return 0;
  };
}

void HttpCleanResponse(HttpResponse& response) {
  response.body.clear();
  response.location.clear();
  response.trailing.clear();
}

}  // namespace qavra::engine
