#include "foundation/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <string_view>

#include "foundation/text.h"

namespace {

struct Ids {
  pid_t process;
  pid_t thread;
};

/// Every log line needs both, and each would be a system call.
const Ids& current_ids() {
  thread_local Ids ids{};
  if (ids.thread == 0) {
    // A child has only the thread that forked, under new ids.
    [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, [] { ids = {}; });
    ids = {getpid(), gettid()};
  }
  return ids;
}

}  // namespace

int qavra::current_process_id() { return current_ids().process; }

std::uint64_t qavra_thread_current_id() { return static_cast<std::uint64_t>(current_ids().thread); }

void qavra_thread_set_current_name(const char* name) {
  if (!qavra::is_non_empty(name)) return;
  char cut[16] = {};
  std::string_view(name).copy(cut, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}
