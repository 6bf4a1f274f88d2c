/// Small tools for saying who frees what, and when.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qavra {

/// Calls a C library's free function, whether that takes the pointer or the pointer's address.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* object) const {
    if constexpr (std::is_invocable_v<decltype(Free), T*>) {
      Free(object);
    } else {
      Free(&object);
    }
  }
};

/// Owns an object of a C library: `Owned<AVFrame, av_frame_free>`.
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

/// make_shared for an object whose failed allocation has a log line or a code of its own: null instead of a throw.
template <typename T, typename... Args>
std::shared_ptr<T> try_make_shared(Args&&... args) {
  try {
    return std::make_shared<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

/// Runs an action when its scope ends, unless it was dismissed.
template <typename Action>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) action_();
  }

  void dismiss() { armed_ = false; }

 private:
  Action action_;
  bool armed_ = true;
};

/// The process's one `T`, made on first use and never destroyed: the library's threads may still be running while the
/// host exits.
template <typename T>
T& immortal() {
  static T* const instance = new T;
  return *instance;
}

}  // namespace qavra
