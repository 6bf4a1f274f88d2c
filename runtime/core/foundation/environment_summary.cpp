#include "foundation/environment_summary.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "foundation/text.h"

namespace qavra::foundation::startup {
namespace {

constexpr std::size_t kMaxValueSize = 256;
constexpr char kPlatform[] = "linux";

}  // namespace

EnvironmentSummary collect_environment_summary() {
  utsname system{};
  const bool known = uname(&system) == 0;
  const std::string os = known ? unknown_if_empty(system.sysname) + " " + unknown_if_empty(system.release) : "";
  const std::string arch = unknown_if_empty(QAVRA_TARGET_ARCH);
  return {
      .runtime_platform = kPlatform,
      .os_summary = bounded_startup_value(os),
      .arch = arch,
      .target_abi = kPlatform + ("-" + arch),
      .process_id = static_cast<std::uint64_t>(getpid()),
      .process_name = "unknown",
  };
}

std::string bounded_startup_value(const std::string& value) {
  return value.empty() ? "unknown" : value.substr(0, kMaxValueSize);
}

std::string unknown_if_empty(const char* value) { return bounded_startup_value(or_empty(value)); }

}  // namespace qavra::foundation::startup
