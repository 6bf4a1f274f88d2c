/*
 * Switches the library on and off, and hands out the clock, the log sink and the one event loop,
 * which passes for every RTC thread an application asks for.
 */
#include <chrono>

#include "api/boundary.h"
#include "base/immortal.h"
#include "base/loop.h"

using namespace qavra::rtc;

int32_t webrtc_init(size_t max_send_buffer) {
  return exception_barrier([&]() -> int32_t {
    if (max_send_buffer == 0) return WEBRTC_ERROR_INVALID_ARGUMENT;
    loop().start();
    // Set after the loop has started, because a nonzero limit is what lets factories be created.
    immortal<LibraryState>().queue_limit = max_send_buffer;
    return WEBRTC_OK;
  });
}

void webrtc_uninit(void) { immortal<LibraryState>().queue_limit = 0; }

int32_t webrtc_c_api_version(void) { return WEBRTC_C_API_VERSION; }

int64_t webrtc_time_ms(void) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Rounds up, so 1.2 ms gives 2.
  return std::chrono::ceil<std::chrono::milliseconds>(now).count();
}

webrtc_rtc_thread* webrtc_get_internal_rtc_thread(void) { return reinterpret_cast<webrtc_rtc_thread*>(&loop()); }

webrtc_rtc_thread* webrtc_create_rtc_thread(void) { return webrtc_get_internal_rtc_thread(); }

void webrtc_destroy_rtc_thread(webrtc_rtc_thread*) {}

void webrtc_set_log_callback(webrtc_log_callback callback, int32_t min_severity) {
  set_log_sink(callback, min_severity);
}

void webrtc_remove_log_callback(void) { set_log_sink(nullptr, WEBRTC_LOG_NONE); }
