/// The clocks. Code that decides by time takes it as an argument instead, so that its tests need not sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace qavra {

inline std::int64_t monotonic_time_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

inline std::uint64_t runtime_monotonic_time_ms() { return static_cast<std::uint64_t>(monotonic_time_us() / 1000); }

/// Milliseconds since 1970.
inline std::int64_t wall_time_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

inline std::tm local_time(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return local;
}

}  // namespace qavra
