/*
 * Formats a line on the calling thread and posts it to the loop, which later hands it to the
 * application's callback. The sink and its lowest severity are atomics, so reading or changing
 * them needs no lock.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/loop.h"

namespace qavra::rtc {
namespace {

constexpr std::size_t kMaxLineSize = 1024;

std::atomic<webrtc_log_callback> sink{nullptr};
std::atomic<int32_t> sink_min_severity{WEBRTC_LOG_NONE};

void write_line(int32_t severity, const char* format, va_list arguments) noexcept try {
  if (severity < sink_min_severity) return;
  char buffer[kMaxLineSize];
  // Cuts a longer line to 1023 characters and the NUL.
  std::vsnprintf(buffer, sizeof buffer, format, arguments);
  std::string line = buffer;
  // Peers choose some of what is logged, and must not be able to forge lines with it.
  std::ranges::replace_if(
      line, [](unsigned char c) { return c < ' '; }, ' ');
  // Posting takes the loop's mutex, so code that holds it must not log.
  loop().post([severity, line = std::move(line)] {
    loop().call_out([&] {
      // Read again at delivery: lines still queued when the callback is removed are dropped, and
      // after a replacement they go to the new one.
      if (const auto callback = sink.load()) callback(line.c_str(), severity);
    });
  });
} catch (const std::bad_alloc&) {
  // The line is lost.
}

}  // namespace

void set_log_sink(webrtc_log_callback callback, int32_t min_severity) {
  sink = callback;
  sink_min_severity = callback ? min_severity : WEBRTC_LOG_NONE;
}

void log_verbose(const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  write_line(WEBRTC_LOG_VERBOSE, format, arguments);
  va_end(arguments);
}

void log_info(const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  write_line(WEBRTC_LOG_INFO, format, arguments);
  va_end(arguments);
}

void log_warning(const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  write_line(WEBRTC_LOG_WARNING, format, arguments);
  va_end(arguments);
}

void log_error(const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  write_line(WEBRTC_LOG_ERROR, format, arguments);
  va_end(arguments);
}

}  // namespace qavra::rtc
