#pragma once

#include <glib.h>
#include <qxrtc/qxrtc.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace qavra::rtc {

/// Something that holds sockets on the loop. The loop keeps it alive from `admit` to `dismiss`,
/// so it can finish closing after its owner is gone.
class Resident : public std::enable_shared_from_this<Resident> {
 public:
  virtual ~Resident() = default;
  /// Starts an orderly end, which leads to `Loop::dismiss`. May be called more than once.
  virtual void close() = 0;
};

/// The library's one thread: a GLib context that owns all network state and runs every callback.
///
/// API calls only post to it and never wait for it. A callback may therefore call anything, from
/// however deep inside libnice, OpenSSL or libsoup it was made. Every mutex in this library is a
/// leaf but one: a peer connection's is held while it posts.
class Loop {
 public:
  using Task = std::function<void()>;

  /// Starts the thread, once.
  void start();
  static bool is_current();

  /// Runs `task` later, in order. False, and `task` is dropped, when there is no thread to run it.
  bool post(Task task);

  /// Calls `finished` after all that was posted so far, or at once if the thread cannot.
  void post_finished(webrtc_finished_callback finished, void* context);

  /// Runs `task` when the loop has handled all that it woke up for, before it sleeps again. Loop thread only.
  void before_sleep(Task task) { last_tasks_.push_back(std::move(task)); }

  /// Runs application code, unless the process is exiting. Loop thread only.
  template <typename Callback>
  void call_out(Callback&& callback) {
    if (!begin_call_out(/*even_at_exit=*/false)) return;
    callback();
    end_call_out();
  }

  /// Loop thread only. `dismiss` may release the last reference.
  void admit(std::shared_ptr<Resident> resident);
  void dismiss(Resident& resident);

 private:
  enum class Phase { kIdle, kRunning, kWindingDown, kHalted };

  void run();
  void run_tasks();
  void enqueue(Task task);
  bool begin_call_out(bool even_at_exit);
  void end_call_out();
  void park_if_done(std::unique_lock<std::mutex>& lock);
  void halt_for_exit();

  // Set before the thread starts.
  std::once_flag started_;
  GMainContext* context_ = nullptr;
  GSource* wakeup_ = nullptr;
  pid_t process_ = 0;

  std::mutex mutex_;  // guards the group below
  std::condition_variable changed_;
  Phase phase_ = Phase::kIdle;
  std::vector<Task> tasks_;
  bool calling_out_ = false;
  bool parked_ = false;

  // Loop thread.
  std::set<std::shared_ptr<Resident>> residents_;
  std::vector<Task> last_tasks_;
  bool residents_told_ = false;
};

Loop& loop();

}  // namespace qavra::rtc
