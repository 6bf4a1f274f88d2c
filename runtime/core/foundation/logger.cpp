/*
 * Every level's method opens its variadic arguments as a va_list and passes them, with the level
 * and module name, to the logging layer's one print function.
 */
#include "foundation/logger.h"

#include "foundation/logging/logging.h"

// A variadic function cannot hand its arguments on without first opening them.
#define PRINT_AT(level)                                                        \
  va_list args;                                                                \
  va_start(args, format);                                                      \
  foundation::logging::internal::print(nullptr, level, module_, format, args); \
  va_end(args)

namespace qavra {

// PRINT_AT picks up its caller's parameter by the name format, which must stay the last one before
// the ellipsis, as va_start requires.
void Logger::verbose(const char* format, ...) const { PRINT_AT(QAVRA_LOG_LEVEL_VERBOSE); }
void Logger::debug(const char* format, ...) const { PRINT_AT(QAVRA_LOG_LEVEL_DEBUG); }
void Logger::info(const char* format, ...) const { PRINT_AT(QAVRA_LOG_LEVEL_INFO); }
void Logger::warn(const char* format, ...) const { PRINT_AT(QAVRA_LOG_LEVEL_WARN); }
void Logger::error(const char* format, ...) const { PRINT_AT(QAVRA_LOG_LEVEL_ERROR); }
void Logger::at(QavraLogLevel level, const char* format, ...) const { PRINT_AT(level); }

}  // namespace qavra
