#pragma once

#include <cstdarg>
#include <cstdio>

#include "engine/engine.h"

/// The engine's logger. It takes no lock, and allocates only for lines of 512 bytes or more.
namespace qavra::engine {

inline constexpr char qaVRALogTag[] = "qaVRA";

inline constexpr int kLogError = 1;
inline constexpr int kLogWarning = 2;
inline constexpr int kLogNotice = 3;
inline constexpr int kLogInfo = 4;  ///< In no colour.
inline constexpr int kLogDetail = 6;
/// Added to a level: write the text without time stamp and tag.
inline constexpr int kLogRaw = 0x8000;

/// Writes one line, if its level is on, to the callback or, while none is set, to `stream` (null: standard output).
[[gnu::format(printf, 4, 5)]] void Logf(int level, FILE* stream, const char* tag, const char* format, ...);
/// The same, whatever the logger's level.
[[gnu::format(printf, 4, 0)]] void vLogf(int level, FILE* stream, const char* tag, const char* format,
                                         va_list arguments);

/// Logf at kLogError, to standard error and with the engine's tag.
[[gnu::format(printf, 1, 2)]] void log_error(const char* format, ...);

void LogfSetLevel(int level);
/// Null sends the lines to their streams again.
void LogfSetCallback(QAVRALOGCALLBACK callback, void* ignored);

}  // namespace qavra::engine
