#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/exception_barrier.h"
#include "foundation/ownership.h"

/// The calling thread's system-wide id, as log files show it.
std::uint64_t qavra_thread_current_id();

/// Names the calling thread with the first 15 characters of `name`. NULL and "" are ignored.
void qavra_thread_set_current_name(const char* name);

namespace qavra {

/// Starts a named thread whose exceptions are logged and do not end the process. `name` is a literal.
template <typename Body>
std::thread start_thread(const char* name, Body body) {
  return std::thread([name, body = std::move(body)]() mutable {
    qavra_thread_set_current_name(name);
    exception_barrier(body);
  });
}

/// Runs `body` with the lock released, and has it again afterwards, whatever happens.
template <typename Body>
auto unlocked(std::unique_lock<std::mutex>& lock, Body body) {
  lock.unlock();
  const ScopeExit relock([&] { lock.lock(); });
  return body();
}

}  // namespace qavra
