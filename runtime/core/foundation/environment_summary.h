#pragma once

#include <cstdint>
#include <string>

namespace qavra::foundation::startup {

/// Where the library finds itself running, for the start-up report.
struct EnvironmentSummary {
  std::string runtime_platform;
  std::string os_summary;
  std::string arch;
  std::string target_abi;
  std::uint64_t process_id;
  std::string process_name;
};

EnvironmentSummary collect_environment_summary();

/// "unknown" for an empty value, else at most its first 256 characters.
std::string bounded_startup_value(const std::string& value);
std::string unknown_if_empty(const char* value);

}  // namespace qavra::foundation::startup
