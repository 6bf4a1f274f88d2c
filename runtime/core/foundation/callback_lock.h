#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qavra {

/// Whether this thread is inside a callback of a connection or of the accepting service.
///
/// Such a thread never waits for another callback or for a report of the engine: it may be the very thread that has to
/// deliver the report, or hold the lock that the other callback is waiting for.
bool inside_callback();

/// Makes inside_callback() true for its scope.
class CallbackScope {
 public:
  CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
  ~CallbackScope();
};

/// Held while a callback of one connection runs, so that they run one at a time. It is recursive, because a callback
/// may call the library, and fair, so that a stream of frames cannot keep a closing thread out.
class CallbackLock {
 public:
  void lock();
  void unlock();

  /// Returns once the callbacks that are running or queued have returned; from inside a callback, at once.
  void wait_for_callbacks();

 private:
  std::mutex mutex_;  // A leaf: guards the fields below.
  std::condition_variable released_;
  std::thread::id owner_;
  unsigned depth_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
};

}  // namespace qavra
