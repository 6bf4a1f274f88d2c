#pragma once

#include <qavra/logging.h>

#include <atomic>
#include <cstdint>
#include <optional>

#define QAVRA_PRINTF(format_index) __attribute__((format(printf, format_index, format_index + 1)))

namespace qavra {

/// Writes log lines under one module name.
class Logger {
 public:
  constexpr explicit Logger(const char* module) : module_(module) {}

  void verbose(const char* format, ...) const QAVRA_PRINTF(2);
  void debug(const char* format, ...) const QAVRA_PRINTF(2);
  void info(const char* format, ...) const QAVRA_PRINTF(2);
  void warn(const char* format, ...) const QAVRA_PRINTF(2);
  void error(const char* format, ...) const QAVRA_PRINTF(2);
  void at(QavraLogLevel level, const char* format, ...) const QAVRA_PRINTF(3);

 private:
  const char* module_;
};

/// The types that "%llu" and "%lld" print, which uint64_t and int64_t are not.
using ull = unsigned long long;
using ll = long long;

/// Thins out a line that repeats: lets the 1st, 2nd and 3rd pass, then every `period`th.
class LogThrottle {
 public:
  constexpr explicit LogThrottle(ull period = 120) : period_(period) {}

  /// Counts one occurrence, and gives its number if it is to be logged.
  std::optional<ull> tick() {
    const ull count = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (passes(count, period_)) return count;
    return std::nullopt;
  }

  /// The same rule for a count that is kept elsewhere.
  static constexpr bool passes(ull count, ull period = 120) { return count <= 3 || count % period == 0; }

 private:
  const ull period_;
  std::atomic<ull> count_{0};
};

}  // namespace qavra
