#pragma once

#include <qxrtc/qxrtc.h>

/// Lines for the application's log callback, which gets them later, on the loop thread.
namespace qavra::rtc {

void set_log_sink(webrtc_log_callback callback, int32_t min_severity);

[[gnu::format(printf, 1, 2)]] void log_verbose(const char* format, ...) noexcept;
[[gnu::format(printf, 1, 2)]] void log_info(const char* format, ...) noexcept;
[[gnu::format(printf, 1, 2)]] void log_warning(const char* format, ...) noexcept;
[[gnu::format(printf, 1, 2)]] void log_error(const char* format, ...) noexcept;

}  // namespace qavra::rtc
