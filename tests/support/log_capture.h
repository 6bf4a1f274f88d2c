#pragma once

#include <qavra/logging.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "support/wait.h"

namespace qavra::test {

/// Collects the library's log lines, as "module: text", for as long as it lives. The console must stay enabled.
class LogCapture {
 public:
  LogCapture() {
    clear();
    qavra_logging_set_console_enabled(1);
    qavra_logging_set_print_function(collect);
  }
  ~LogCapture() { qavra_logging_set_print_function(nullptr); }

  std::string text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }

  int count(std::string_view part) const {
    const std::lock_guard lock(mutex_);
    int found = 0;
    for (auto at = text_.find(part); at != std::string::npos; at = text_.find(part, at + part.size())) ++found;
    return found;
  }

  bool contains(std::string_view part) const { return count(part) > 0; }

  [[nodiscard]] bool wait_for(std::string_view part) const {
    return wait_until([&] { return contains(part); });
  }

  void clear() {
    const std::lock_guard lock(mutex_);
    text_.clear();
  }

 private:
  static void collect(const char*, QavraLogLevel, const char* module, const char* format, va_list args) {
    char message[4096];
    std::vsnprintf(message, sizeof message, format, args);
    const std::lock_guard lock(mutex_);
    text_.append(module).append(": ").append(message).append("\n");
  }

  static inline std::mutex mutex_;
  static inline std::string& text_ = *new std::string;  // A library thread may log while the process exits.
};

}  // namespace qavra::test
