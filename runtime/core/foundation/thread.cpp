#include "foundation/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <string_view>

#include "foundation/text.h"

std::uint64_t qavra_thread_current_id() { return static_cast<std::uint64_t>(gettid()); }

void qavra_thread_set_current_name(const char* name) {
  if (!qavra::is_non_empty(name)) return;
  char cut[16] = {};
  std::string_view(name).copy(cut, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}
