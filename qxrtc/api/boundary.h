#pragma once

#include <qxrtc/qxrtc.h>

#include <atomic>
#include <exception>
#include <string_view>
#include <type_traits>

#include "base/log.h"

/// What the exported functions share.
namespace qavra::rtc {

/// What the init functions have switched on.
struct LibraryState {
  /// 0 outside webrtc_init and webrtc_uninit.
  std::atomic<std::size_t> queue_limit{0};
  std::atomic<bool> signalling{false};
};

/// Runs `body`; an exception becomes WEBRTC_ERROR_INTERNAL, NULL, 0 or nothing.
template <typename Body>
auto exception_barrier(Body&& body) noexcept {
  using Result = decltype(body());
  static_assert(!std::is_enum_v<Result>, "give the body the return type int32_t");
  try {
    return body();
  } catch (const std::exception& error) {
    log_error("internal failure: %s", error.what());
  } catch (...) {
    log_error("internal failure");
  }
  if constexpr (std::is_same_v<Result, int32_t>) {
    return Result{WEBRTC_ERROR_INTERNAL};
  } else {
    return Result();
  }
}

/// Runs `body` on the object of `handle`, inside the barrier. A handle that names nothing gives
/// WEBRTC_ERROR_INVALID_HANDLE, NULL, 0 or nothing.
template <typename Table, typename Handle, typename Body>
auto with_object(const Table& table, const Handle* handle, Body&& body) noexcept {
  return exception_barrier([&] {
    const auto object = table.find(handle);
    using Result = decltype(body(*object));
    if (object) return body(*object);
    if constexpr (std::is_same_v<Result, int32_t>) {
      return Result{WEBRTC_ERROR_INVALID_HANDLE};
    } else {
      return Result();
    }
  });
}

inline const char* or_empty(const char* text) { return text ? text : ""; }

/// Copies `text` with its NUL and returns its length, or an error when it does not fit.
inline int32_t copy_text(std::string_view text, char* buffer, std::size_t capacity) {
  if (!buffer || text.size() >= capacity) return WEBRTC_ERROR_INVALID_ARGUMENT;
  buffer[text.copy(buffer, text.size())] = '\0';
  return static_cast<int32_t>(text.size());
}

}  // namespace qavra::rtc
