#pragma once

#include <functional>
#include <map>

#include "common/timer.h"
#include "wire/text.h"

namespace qavra::rtc {

/// The process's one usrsctp instance, run without threads of its own. Loop thread only.
class SctpStack {
 public:
  struct Endpoint {
    std::function<void(Bytes packet)> send;
    /// The stack's timers have run, and may have left something to read or room to write.
    std::function<void()> on_tick;
  };

  SctpStack();

  /// Returns the endpoint's address. It is a number, not a pointer, because the stack can still
  /// send to an address after its socket is closed.
  void* attach(Endpoint endpoint);
  void detach(void* address);

 private:
  void tick();

  std::map<void*, Endpoint> endpoints_;
  std::uintptr_t last_address_ = 0;
  std::chrono::steady_clock::time_point last_tick_;
  Timer ticker_;
};

}  // namespace qavra::rtc
