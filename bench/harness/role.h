/// What runs in the measured processes. Each is this program, started anew to play one role. It takes its cues from
/// standard input, and reports on standard output.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "harness/timeline.h"

namespace qavra::bench {

inline constexpr char kRoleOption[] = "--role";

/// How a role learns where the cloud is, and where to log.
inline constexpr char kEndpointVariable[] = "QAVRA_BENCH_ENDPOINT";
inline constexpr char kLogRootVariable[] = "QAVRA_BENCH_LOG_ROOT";

/// Time for streams to settle before they are measured, and for their last frames to arrive afterwards.
inline constexpr std::chrono::seconds kMargin = 1s;

/// Defining one, at namespace scope, makes it known by its name.
class Role {
 public:
  Role(const char* name, void (*body)());

  const char* name() const { return name_; }
  static void play(const std::string& name);

 private:
  const char* name_;
};

void report(std::string_view name, const Values& values = {});
void wait_for_cue();
/// Reports "ready", and waits until every other role of the measurement is.
void wait_for_start();

/// Sleeps, and gives the number of cores that the process's threads kept busy meanwhile.
double cpu_load_over(Clock::duration duration);

/// The processor time, in seconds, that the process's living threads have had, added up by thread name.
std::map<std::string, double> cpu_by_thread();

}  // namespace qavra::bench
