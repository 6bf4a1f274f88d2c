#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "foundation/text.h"

namespace qavra::cloud {

/// One time-stamped line on standard error. Never a secret, and nothing of a client's that was not validated.
QAVRA_PRINTF(1) inline void log_line(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  std::fprintf(stderr, "%s %s\n", format_time("%FT%TZ", *gmtime_r(&now, &utc)).c_str(), text);
}

}  // namespace qavra::cloud
