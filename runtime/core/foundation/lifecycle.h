#pragma once

#include <condition_variable>
#include <mutex>

#include "foundation/callback_lock.h"

namespace qavra {

/// Keeps the connect, disconnect and destroy of one connection from overlapping.
class Lifecycle {
 public:
  /// One connect or disconnect. It is false if another is running, or a destroy has begun.
  class [[nodiscard]] Scope {
   public:
    explicit Scope(Lifecycle& lifecycle) : lifecycle_(lifecycle) {
      const std::lock_guard lock(lifecycle_.mutex_);
      entered_ = !lifecycle_.busy_ && !lifecycle_.destroying_;
      if (entered_) lifecycle_.busy_ = true;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
      if (!entered_) return;
      const std::lock_guard lock(lifecycle_.mutex_);
      lifecycle_.busy_ = false;
      lifecycle_.idle_.notify_all();
    }

    explicit operator bool() const { return entered_; }

   private:
    Lifecycle& lifecycle_;
    bool entered_;
  };

  /// Refuses all later operations and, outside callbacks, waits for the running one. False for a second destroy.
  bool begin_destroy() {
    std::unique_lock lock(mutex_);
    if (destroying_) return false;
    destroying_ = true;
    if (!inside_callback()) idle_.wait(lock, [this] { return !busy_; });
    return true;
  }

 private:
  std::mutex mutex_;  // A leaf: guards the flags.
  std::condition_variable idle_;
  bool busy_ = false;
  bool destroying_ = false;
};

}  // namespace qavra
