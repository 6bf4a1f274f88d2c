#pragma once

#include <condition_variable>
#include <mutex>

#include "base/loop.h"

namespace qavra::rtc {

/// Stands between one object and the application's callbacks: after `close` returns, none starts.
class CallbackGate {
 public:
  /// Runs `callback`, with no lock held, unless the gate is closed. Loop thread only.
  template <typename Callback>
  void pass(Callback&& callback) {
    loop().call_out([&] {
      if (!enter()) return;
      callback();
      leave();
    });
  }

  /// Off the loop thread, this also waits for the callback that is running.
  void close() {
    std::unique_lock lock(mutex_);
    open_ = false;
    if (!Loop::is_current()) left_.wait(lock, [this] { return !occupied_; });
  }

 private:
  bool enter() {
    const std::lock_guard lock(mutex_);
    occupied_ = open_;
    return open_;
  }

  void leave() {
    const std::lock_guard lock(mutex_);
    occupied_ = false;
    left_.notify_all();
  }

  std::mutex mutex_;  // guards both flags
  std::condition_variable left_;
  bool open_ = true;
  bool occupied_ = false;
};

}  // namespace qavra::rtc
