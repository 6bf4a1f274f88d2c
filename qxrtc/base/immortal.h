#pragma once

namespace qavra::rtc {

/// The process-wide `T`. It is never destroyed, so threads may use it while the process exits.
template <typename T>
T& immortal() {
  static T* const instance = new T();
  return *instance;
}

}  // namespace qavra::rtc
