#include "foundation/exception_barrier.h"

#include <new>
#include <system_error>

#include "foundation/logger.h"

namespace qavra {
namespace {

constexpr Logger kLog{"qavra_error"};

bool is_exhaustion(const std::exception& exception) {
  if (dynamic_cast<const std::bad_alloc*>(&exception) || dynamic_cast<const std::length_error*>(&exception))
    return true;
  const auto* failure = dynamic_cast<const std::system_error*>(&exception);
  return failure && failure->code() == std::errc::resource_unavailable_try_again;
}

}  // namespace

QavraError report_current_exception(QavraError exhausted, const std::source_location& where) noexcept {
  try {
    throw;
  } catch (const std::exception& exception) {
    kLog.error("[exception] function=%s what=%s", where.function_name(), exception.what());
    if (is_exhaustion(exception)) return exhausted;
  } catch (...) {
    kLog.error("[exception] function=%s what=unknown", where.function_name());
  }
  return QAVRA_ERROR_FACADE_RUNTIME_FAILED;
}

}  // namespace qavra
