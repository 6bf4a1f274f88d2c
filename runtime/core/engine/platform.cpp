/*
 * Implements the clocks, the readiness waits and the C allocation wrappers. A wait runs from
 * SA_wait_timed or SA_wait_timed_w through a retry loop into SA_pollfd, which translates the
 * engine's condition bits to those of poll and back. The retry loop draws on one Budget, so
 * interruptions do not lengthen the wait.
 */
#include "engine/platform.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qavra::engine {
namespace {

short poll_events(int conditions) {
  return static_cast<short>((conditions & kPollReadable ? POLLIN : 0) | (conditions & kPollWritable ? POLLOUT : 0) |
                            (conditions & kPollError ? POLLPRI : 0));
}

int met_conditions(short events) {
  // On a broken socket nothing blocks any more: the next read or write tells what happened.
  if (events & (POLLERR | POLLHUP)) return kPollReadable | kPollWritable | kPollError;
  return (events & POLLIN ? kPollReadable : 0) | (events & POLLOUT ? kPollWritable : 0) |
         (events & POLLPRI ? kPollError : 0);
}

int wait_through_signals(int socket, int condition, int ms) {
  const Budget budget(ms);
  for (;;) {
    // SA_pollfd overwrites the conditions it is given, so each round starts from a fresh copy.
    int conditions = condition;
    // After an interruption 30 ms into a 100 ms wait, the next round waits 70 ms. A spent budget
    // gives 0, which makes poll look once without blocking.
    const int result = SA_pollfd(socket, &conditions, budget.remaining_ms());
    if (result >= 0 || (errno != EINTR && errno != EAGAIN)) return result;
  }
}

}  // namespace

time_t SA_time(time_t* out) { return std::time(out); }

uint32_t SA_GetTickCount() {
  using namespace std::chrono;
  const auto now = steady_clock::now().time_since_epoch();
  // The cast keeps the low 32 bits. Budget subtracts ticks as unsigned numbers, so a wrap does no
  // harm: from 0xFFFFFFF0 to 0x10 is 32 ms.
  return static_cast<uint32_t>(duration_cast<milliseconds>(now).count());
}

int Budget::remaining_ms() const { return ms_ < 0 ? kUnlimited : std::max(0, ms_ - elapsed_ms()); }

int SA_setnblk(int socket, int on) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(socket, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void SA_SocketSetNBlk(int socket, int on) { SA_setnblk(socket, on); }

int SA_pollfd(int socket, int* conditions, int ms) {
  const int wanted = *conditions;
  *conditions = 0;
  pollfd entry{.fd = socket, .events = poll_events(wanted), .revents = 0};
  const int result = poll(&entry, 1, ms);
  if (result <= 0) return result;
  // poll reports a descriptor that is not open as a success with POLLNVAL. It becomes a failure
  // here, so that nobody goes on to read from it.
  if (entry.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  *conditions = met_conditions(entry.revents) & wanted;
  return 1;
}

int SA_wait_timed(int socket, int ms) { return wait_through_signals(socket, kPollReadable, ms); }

int SA_wait_timed_w(int socket, int ms) { return wait_through_signals(socket, kPollWritable, ms); }

void* My_malloc(size_t size) {
  void* memory = std::malloc(size);
  if (!memory) std::printf("malloc %ld bytes ailed\n", static_cast<long>(size));
  return memory;
}

void* My_realloc(void* memory, size_t size) {
  // On failure the old block stays allocated and still belongs to the caller.
  void* resized = std::realloc(memory, size);
  if (!resized) std::printf("[My_realloc] %ld bytes failed\n", static_cast<long>(size));
  return resized;
}

void My_free(void* memory) { std::free(memory); }

void* Mx_malloc(size_t size) {
  void* memory = std::malloc(size);
  if (!memory) std::printf("malloc %ld bytes failed\n", static_cast<long>(size));
  return memory;
}

void Mx_free(void* memory) { std::free(memory); }

char* Mx_strdup(const char* text) { return strdup(text); }

char* Mx_strndup(const char* text, size_t length) { return strndup(text, length); }

}  // namespace qavra::engine
