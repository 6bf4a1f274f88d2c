#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/ownership.h"
#include "video/device.h"

namespace qavra::video {

/// Lets one thread at a time render on a vout without holding its mutex, so that callbacks may use the vout, and lets
/// a close wait for that render. All its state is guarded by the vout's mutex.
class RenderGuard {
 public:
  /// Waits for this thread's turn. False if the vout is closed, or a close begins first.
  [[nodiscard]] bool begin(QavraVideoVout& vout);

  /// After a successful begin: the turn ends with the result's scope.
  [[nodiscard]] auto end_with_scope(QavraVideoVout& vout) {
    return ScopeExit([this, &vout] { end(vout); });
  }

  // The caller of these holds the vout's mutex.
  bool is_held() const { return depth_ > 0; }
  bool is_held_by_this_thread() const { return is_held() && holder_ == std::this_thread::get_id(); }

  /// Turns the waiting renders away, and returns when no other thread is inside the guard.
  void drain(std::unique_lock<std::mutex>& lock);

 private:
  void end(QavraVideoVout& vout);

  std::condition_variable changed_;
  std::thread::id holder_;
  int depth_ = 0;  // More than 1 when a callback renders again.
  int waiting_ = 0;
  int closing_ = 0;
};

}  // namespace qavra::video
