#include "platform/video/ui_thread.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <system_error>
#include <vector>

#include "foundation/ownership.h"
#include "foundation/thread.h"

namespace qavra::platform {
namespace {

/// XCB writes to its socket with no protection from SIGPIPE, so a dying X server would kill the host.
void block_sigpipe() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

UiThread& UiThread::instance() { return immortal<UiThread>(); }

UiThread::UiThread() : wake_up_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_up_) throw std::system_error(errno, std::generic_category(), "eventfd");
  std::thread thread = start_thread("qavra-ui", [this] { loop(); });
  id_ = thread.get_id();
  thread.detach();
}

void UiThread::run(const std::function<void()>& work) {
  if (std::this_thread::get_id() == id_) return work();

  Task task{.work = work};
  std::unique_lock lock(mutex_);
  tasks_.push_back(&task);
  eventfd_write(wake_up_.descriptor(), 1);
  task_done_.wait(lock, [&] { return task.done; });
  if (task.failure) std::rethrow_exception(task.failure);
}

void UiThread::watch(int descriptor, std::function<bool()> pump) { pumps_[descriptor] = std::move(pump); }

void UiThread::unwatch(int descriptor) { pumps_.erase(descriptor); }

void UiThread::pump_events() {
  std::erase_if(pumps_, [](const auto& entry) { return !entry.second(); });
}

void UiThread::loop() {
  block_sigpipe();
  for (;;) {
    // Callers wait for this thread without a time limit, so it must outlive a failed allocation.
    exception_barrier([this] {
      run_tasks();
      pump_events();  // Also those that a task read along with a reply, which no descriptor will announce.
      wait_for_work();
    });
  }
}

void UiThread::run_tasks() {
  std::unique_lock lock(mutex_);
  while (!tasks_.empty()) {
    Task& task = *tasks_.front();
    tasks_.pop_front();
    lock.unlock();
    try {
      task.work();
    } catch (...) {
      task.failure = std::current_exception();
    }
    lock.lock();
    task.done = true;
    task_done_.notify_all();
  }
}

void UiThread::wait_for_work() {
  std::vector<pollfd> descriptors = {{.fd = wake_up_.descriptor(), .events = POLLIN}};
  for (const auto& [descriptor, pump] : pumps_) descriptors.push_back({.fd = descriptor, .events = POLLIN});
  poll(descriptors.data(), descriptors.size(), -1);
  eventfd_t count = 0;
  eventfd_read(wake_up_.descriptor(), &count);
}

}  // namespace qavra::platform
