#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace qavra::test {

using namespace std::chrono_literals;

/// Long enough for a sanitizer on a busy machine. Only a failing test waits it out.
inline constexpr std::chrono::milliseconds kDeadline = 30s;

/// Polls until the condition holds. False if it never did.
template <typename Condition>
[[nodiscard]] bool wait_until(Condition condition, std::chrono::milliseconds timeout = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

/// Runs body(0) ... body(count - 1) on as many threads, and waits for them all.
inline void run_on_threads(int count, const std::function<void(int)>& body) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
}

}  // namespace qavra::test
