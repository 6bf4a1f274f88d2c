/// The logging core, as the rest of the library sees it. To write a line, use Logger.
#pragma once

#include <qavra/logging.h>

#include <string>

namespace qavra::foundation::logging::internal {

/// qavra_logging_initialize, less the pruning of raw dumps, which belongs to a layer above this one.
QavraError initialize(const char* root);

bool is_initialized();

/// The directory "logging" under the root. Errors: NOT_INITIALIZED.
QavraError get_logging_dir(std::string* out);

/// qavra_logging_print with its arguments opened.
QavraError print(const char* tag, QavraLogLevel level, const char* module, const char* format, va_list args);

}  // namespace qavra::foundation::logging::internal
