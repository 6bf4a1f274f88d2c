#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

/// The engine's own small platform layer: clocks, readiness waits and allocation. It keeps the
/// engine independent of the rest of the library.
namespace qavra::engine {

time_t SA_time(time_t* out);

/// Milliseconds, wrapping at 32 bits. Monotonic, so that setting the clock spends no time budget.
uint32_t SA_GetTickCount();

/// The time budget of a blocking operation, counted from construction. Negative means no limit.
class Budget {
 public:
  static constexpr int kUnlimited = -1;

  explicit Budget(int ms) : ms_(ms) {}

  int elapsed_ms() const { return static_cast<int>(SA_GetTickCount() - start_); }
  /// What is left, as a wait takes it: 0 when spent, kUnlimited without a limit.
  int remaining_ms() const;
  bool spent() const { return remaining_ms() == 0; }

 private:
  int ms_;
  uint32_t start_ = SA_GetTickCount();
};

/// Sets or clears a socket's non-blocking flag. Returns 0 or -1.
int SA_setnblk(int socket, int on);
void SA_SocketSetNBlk(int socket, int on);

inline constexpr int kPollReadable = 1 << 0;
inline constexpr int kPollWritable = 1 << 1;
inline constexpr int kPollError = 1 << 2;

/// Waits up to `ms` (negative: without limit) for any of `*conditions` and leaves there the ones
/// that are met. Returns 1, 0 on time-out or -1 with `errno` set.
int SA_pollfd(int socket, int* conditions, int ms);
/// Waits until the socket is readable, through any signal. Results as SA_pollfd.
int SA_wait_timed(int socket, int ms);
/// Waits until the socket is writable, through any signal. Results as SA_pollfd.
int SA_wait_timed_w(int socket, int ms);

/// The C allocator, with failures reported on standard output.
void* My_malloc(size_t size);
void* My_realloc(void* memory, size_t size);
void My_free(void* memory);
void* Mx_malloc(size_t size);
void Mx_free(void* memory);
char* Mx_strdup(const char* text);
char* Mx_strndup(const char* text, size_t length);

/// Runs `body`, keeping exceptions (in practice: out of memory) from crossing a C boundary.
template <typename Result, typename Body>
Result guarded(Result on_exception, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return on_exception;
  }
}

template <typename Body>
void guarded(Body&& body) noexcept {
  guarded(false, [&] {
    body();
    return true;
  });
}

}  // namespace qavra::engine
