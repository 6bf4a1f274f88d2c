#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/wait.h"

namespace qavra::test {

/// What callbacks have reported, in order, each as a line of text. Any thread may add one.
class Events {
 public:
  void add(std::string event) {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  std::vector<std::string> all() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

  long count(const std::string& event) const {
    const std::lock_guard lock(mutex_);
    return std::ranges::count(events_, event);
  }

  [[nodiscard]] bool wait_for(const std::string& event, long times = 1) const {
    return wait_until([&] { return count(event) >= times; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace qavra::test
