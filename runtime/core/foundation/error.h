#pragma once

#include <qavra/error.h>

/// Logs a failure by name, and nothing for 0. Called where a failure is handed to the caller.
extern "C" void qavra_error_emit(QavraError code);

namespace qavra {

/// qavra_error_emit for use in a return statement.
inline QavraError emit(QavraError code) {
  qavra_error_emit(code);
  return code;
}

}  // namespace qavra
