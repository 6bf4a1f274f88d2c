/*
 * Filters the plug-in's log lines by one level and hands them to a callback or standard error, and
 * sends the WebRTC library's own lines the same way. Level and callback are atomics, so they can
 * be changed while other threads log.
 */
#include "engine/qxtrp/qxtrp_log.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "engine/qxtrp/qxtrp_loader.h"

namespace qavra::engine {
namespace {

std::atomic<int> g_level = 0;
std::atomic<qxtrp_log_callback> g_callback = nullptr;

// Picks the library's threshold: levels 2 and 3 give WARNING, 4 and 5 give INFO, and 6 or more
// gives VERBOSE.
int minimum_severity(int level) {
  if (level == 0) return WEBRTC_LOG_NONE;
  if (level <= 1) return WEBRTC_LOG_ERROR;
  if (level <= kPluginError) return WEBRTC_LOG_WARNING;
  return level <= kPluginMilestone ? WEBRTC_LOG_INFO : WEBRTC_LOG_VERBOSE;
}

void log_library_line(const char* text, int32_t severity) {
  constexpr std::array kNames{"VERBOSE", "INFO", "WARN", "ERROR"};
  const bool known = severity >= WEBRTC_LOG_VERBOSE && severity <= WEBRTC_LOG_ERROR;
  // Severity counts up where levels count down, so ERROR (3) logs at 7 - 2 * 3 = 1 and INFO (1) at
  // 5. This agrees with minimum_severity.
  qxtrp_log(known ? kPluginDetail - 2 * severity : kPluginDetail, "[WebRTC-%s] %s\n",
            known ? kNames[static_cast<size_t>(severity)] : "UNKNOWN", text);
}

}  // namespace

void qxtrp_log(int level, const char* format, ...) {
  if (level > g_level.load(std::memory_order_relaxed)) return;
  va_list arguments;
  va_start(arguments, format);
  if (const auto callback = g_callback.load()) {
    callback(format, arguments);
  } else {
    std::vfprintf(stderr, format, arguments);
  }
  va_end(arguments);
}

void store_plugin_log_level(int level) { g_level = level; }

void qxtrp_set_log_callback(qxtrp_log_callback callback) { g_callback = callback; }

int capture_library_log() {
  // The level is read once, so raising it later brings no finer library lines until this runs
  // again.
  const int severity = minimum_severity(g_level);
  g_webrtc_funcs.webrtc_set_log_callback(log_library_line, severity);
  return severity;
}

}  // namespace qavra::engine
