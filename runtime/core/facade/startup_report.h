#pragma once

#include <qavra/runtime.h>

#include <cstdint>
#include <string>

#include "foundation/logger.h"

namespace qavra::facade {

/// The log lines of one call of qavra_init. They carry the call's number, so that those of two calls can be told apart.
class StartupReport {
 public:
  StartupReport();

  void skipped(const char* reason) const;
  void marker(const char* name) const;
  void build() const;
  void log_runtime_startup_fields(const QavraInitOptions& options, const std::string& endpoint,
                                  const std::string& app_id, QavraError init_result_code) const;
  void failed(const char* stage, QavraError code) const;
  void done() const;

 private:
  void field(const char* name, const std::string& value) const;
  ull elapsed_ms() const;

  const ull sequence_;
  const std::uint64_t start_ms_;
};

}  // namespace qavra::facade
