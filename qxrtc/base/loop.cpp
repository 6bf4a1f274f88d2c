/*
 * Runs one detached thread around a GLib main context. Other threads append tasks under the mutex
 * and arm a wakeup source; the loop thread takes the whole batch and runs it with the lock
 * released. At process exit the phase goes from running to winding down to halted: residents are
 * asked to close, and the thread then parks for good instead of ending.
 */
#include "base/loop.h"

#include <gio/gio.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/immortal.h"
#include "base/log.h"

namespace qavra::rtc {
namespace {

constexpr std::chrono::milliseconds kExitGrace{1200};

thread_local bool on_loop_thread = false;

// GIO sets SIGPIPE to "ignore" for the whole process when its socket class is first used. That is
// the host's choice to make; blocking the signal on our own thread is all we need.
void load_sockets_keeping_sigpipe() {
  struct sigaction host_action {};
  sigaction(SIGPIPE, nullptr, &host_action);
  g_type_class_ref(G_TYPE_SOCKET);
  sigaction(SIGPIPE, &host_action, nullptr);
}

void block_sigpipe() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

GSource* attach_wakeup(GMainContext* context, GSourceFunc on_wakeup, void* data) {
  static GSourceFuncs functions = [] {
    GSourceFuncs table{};
    table.dispatch = [](GSource* source, GSourceFunc callback, void* argument) {
      // Disarm before the callback: a task posted while the batch runs arms the source again, and
      // disarming later would lose that.
      g_source_set_ready_time(source, -1);
      return callback(argument);
    };
    return table;
  }();
  GSource* source = g_source_new(&functions, sizeof(GSource));
  g_source_set_callback(source, on_wakeup, data, nullptr);
  g_source_attach(source, context);
  return source;
}

}  // namespace

Loop& loop() { return immortal<Loop>(); }

bool Loop::is_current() { return on_loop_thread; }

void Loop::start() {
  std::call_once(started_, [this] {
    load_sockets_keeping_sigpipe();
    process_ = getpid();
    context_ = g_main_context_new();
    wakeup_ = attach_wakeup(
        context_,
        [](void* self) -> gboolean {
          static_cast<Loop*>(self)->run_tasks();
          return G_SOURCE_CONTINUE;
        },
        this);
    // The context and the wakeup source must exist by now, as the thread uses them at once.
    std::thread([this] { run(); }).detach();

    // Exit handlers run in reverse order: ours must stop the thread before OpenSSL's frees its state.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit([] { loop().halt_for_exit(); });
    const std::lock_guard lock(mutex_);
    phase_ = Phase::kRunning;
  });
}

bool Loop::post(Task task) {
  const std::lock_guard lock(mutex_);
  // While winding down, only the loop thread may still post, which lets residents finish closing.
  if (phase_ != Phase::kRunning && !is_current()) return false;
  enqueue(std::move(task));
  return true;
}

void Loop::post_finished(webrtc_finished_callback finished, void* context) {
  if (!finished) return;
  std::unique_lock lock(mutex_);
  if (phase_ != Phase::kRunning) {
    // The callback may call back into the library, and the mutex is not recursive.
    lock.unlock();
    return finished(context);
  }
  enqueue([=, this] {
    begin_call_out(/*even_at_exit=*/true);
    finished(context);
    end_call_out();
  });
}

void Loop::admit(std::shared_ptr<Resident> resident) {
  residents_.insert(resident);
  // One admitted after the round of closing would otherwise hold up the exit until the grace runs
  // out.
  if (residents_told_) resident->close();
}

void Loop::dismiss(Resident& resident) { residents_.erase(resident.shared_from_this()); }

void Loop::enqueue(Task task) {
  tasks_.push_back(std::move(task));
  // The caller holds the mutex. Only the first task of a batch arms the source: of three posts in
  // a row, the second and third find it armed.
  if (tasks_.size() == 1) g_source_set_ready_time(wakeup_, 0);
}

void Loop::run() {
  on_loop_thread = true;
  pthread_setname_np(pthread_self(), "qxrtc");
  block_sigpipe();
  g_main_context_push_thread_default(context_);
  for (;;) {
    g_main_context_iteration(context_, /*may_block=*/true);
    for (const Task& task : std::exchange(last_tasks_, {})) task();
    std::unique_lock lock(mutex_);
    if (residents_told_ && residents_.empty()) phase_ = Phase::kHalted;
    park_if_done(lock);
  }
}

void Loop::run_tasks() {
  std::vector<Task> tasks;
  {
    const std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) {
    try {
      // Moves the task out, so that what it captured is released before the next task runs.
      std::exchange(task, nullptr)();
    } catch (const std::exception& error) {
      log_error("internal failure: %s", error.what());
    }
  }
}

bool Loop::begin_call_out(bool even_at_exit) {
  const std::lock_guard lock(mutex_);
  calling_out_ = phase_ == Phase::kRunning || even_at_exit;
  if (phase_ != Phase::kRunning) changed_.notify_all();
  return calling_out_;
}

void Loop::end_call_out() {
  std::unique_lock lock(mutex_);
  calling_out_ = false;
  park_if_done(lock);
}

void Loop::park_if_done(std::unique_lock<std::mutex>& lock) {
  if (phase_ != Phase::kHalted) return;
  parked_ = true;
  changed_.notify_all();
  lock.unlock();
  for (;;) pause();
}

void Loop::halt_for_exit() {
  if (getpid() != process_) return;  // A forked child has no loop thread.
  std::unique_lock lock(mutex_);
  // Exit was called on the loop thread itself, from a task or callback; waiting for that thread
  // would never end.
  if (is_current()) {
    phase_ = Phase::kHalted;
    return;
  }
  phase_ = Phase::kWindingDown;
  enqueue([this] {
    residents_told_ = true;
    // Iterates over a copy, because closing may dismiss a resident and erase it from the set.
    for (const auto& resident : std::set(residents_)) resident->close();
  });
  changed_.wait_for(lock, kExitGrace, [this] { return parked_; });

  // A callback may be blocked on the exiting thread. It parks the loop if it ever returns.
  phase_ = Phase::kHalted;
  // The thread may be blocked in an iteration with nothing to do; waking it leads to park_if_done.
  g_main_context_wakeup(context_);
  changed_.wait(lock, [this] { return parked_ || calling_out_; });
}

}  // namespace qavra::rtc
