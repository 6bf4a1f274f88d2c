#pragma once

/// The plug-in's own log. It goes to standard error, and is silent until a level is set.
namespace qavra::engine {

inline constexpr int kPluginError = 3;
inline constexpr int kPluginMilestone = 5;
inline constexpr int kPluginDetail = 7;

[[gnu::format(printf, 2, 3)]] void qxtrp_log(int level, const char* format, ...);

void store_plugin_log_level(int level);

/// Has the library send the lines that the current level lets through. Returns that minimum severity.
int capture_library_log();

}  // namespace qavra::engine
