#pragma once

#include <cxxabi.h>
#include <qavra/error.h>

#include <source_location>
#include <type_traits>

namespace qavra {

/// Logs the exception being handled, and gives `exhausted` if memory or threads ran out, else FACADE_RUNTIME_FAILED.
QavraError report_current_exception(QavraError exhausted, const std::source_location& where) noexcept;

/// Keeps exceptions from reaching C: wraps every export that can throw, and the body of every thread.
/// `body` returns a QavraError (or a constant of it) or nothing, and so does the barrier.
template <typename Body>
auto exception_barrier(Body&& body, QavraError exhausted = QAVRA_ERROR_RESOURCE_EXHAUSTED,
                       const std::source_location& where = std::source_location::current())
    -> std::conditional_t<std::is_void_v<std::invoke_result_t<Body>>, void, QavraError> {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;  // The host cancelled its thread; stopping that would abort the process.
  } catch (...) {
    [[maybe_unused]] const QavraError error = report_current_exception(exhausted, where);
    if constexpr (!std::is_void_v<std::invoke_result_t<Body>>) return error;
  }
}

}  // namespace qavra
