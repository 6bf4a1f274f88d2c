#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/file.h"

namespace qavra::platform {

/// The one thread that talks to the window system, so that applications need no event loop. It starts on first use and
/// lives as long as the process. It takes none of the library's other locks and runs no application code, which is
/// why it does not log either: any thread may wait for it.
class UiThread {
 public:
  static UiThread& instance();

  UiThread();

  /// Runs `work` on the thread and returns when it has finished, throwing what it threw. On the thread it runs at once.
  void run(const std::function<void()>& work);

  /// Has `pump` called whenever `descriptor` may have events, until it returns false. Only on the thread.
  void watch(int descriptor, std::function<bool()> pump);
  void unwatch(int descriptor);

  /// Handles the events pending on all watched descriptors. Only on the thread.
  void pump_events();

 private:
  struct Task {
    const std::function<void()>& work;
    std::exception_ptr failure;
    bool done = false;
  };

  [[noreturn]] void loop();
  void run_tasks();
  void wait_for_work();

  File wake_up_;
  std::thread::id id_;

  std::mutex mutex_;
  std::condition_variable task_done_;
  std::deque<Task*> tasks_;  // Guarded by mutex_, as is each task's `done`.

  std::map<int, std::function<bool()>> pumps_;  // Owned by the thread.
};

}  // namespace qavra::platform
