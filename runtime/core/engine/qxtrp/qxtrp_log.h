#pragma once

#include <cstdarg>

/// The plug-in's own log. It goes to the callback, or to standard error while none is set, and is silent until a level
/// is set.
namespace qavra::engine {

/// Receives a line's format, which carries its own line end, and its arguments.
using qxtrp_log_callback = void (*)(const char* format, va_list arguments);

inline constexpr int kPluginError = 3;
inline constexpr int kPluginMilestone = 5;
inline constexpr int kPluginDetail = 7;

[[gnu::format(printf, 2, 3)]] void qxtrp_log(int level, const char* format, ...);

void store_plugin_log_level(int level);
/// Null sends the lines to standard error again.
void qxtrp_set_log_callback(qxtrp_log_callback callback);

/// Has the library send the lines that the current level lets through. Returns that minimum severity.
int capture_library_log();

}  // namespace qavra::engine
