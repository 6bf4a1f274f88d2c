#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "foundation/live_handles.h"
#include "foundation/ownership.h"

namespace qavra::media {

/// The base of a pipeline that the C API hands out. The application's references together are one owner of it (its
/// entry among the live handles), and each thread that works for it is another, so a release from inside a callback
/// leaves the freeing to the last of them.
class SharedHandle : public std::enable_shared_from_this<SharedHandle> {
 public:
  virtual ~SharedHandle() = default;

  /// Makes a live handle with one reference, or null when memory runs out.
  template <typename Handle>
  static Handle* create() {
    const auto handle = try_make_handle<Handle>();
    if (!handle) return nullptr;
    handle->kind_ = &qavra::internal::kKindTag<Handle>;
    handle->key_ = handle.get();
    try {
      add_live_handle(handle.get(), handle);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return handle.get();
  }

  /// The caller holds a reference that it got from the handle's lookup.
  void retain() { references_.fetch_add(1, std::memory_order_relaxed); }

  /// Whoever drops the last reference ends the handle and gets the application's ownership, and shuts the pipeline
  /// down before letting go.
  [[nodiscard]] std::shared_ptr<void> drop_reference() {
    // A callback that runs during the shut-down may retain and release once more.
    if (references_.fetch_sub(1) != 1 || released_.exchange(true)) return nullptr;
    return qavra::internal::take_live_handle(kind_, key_);
  }

 private:
  std::atomic<std::int32_t> references_{1};
  std::atomic<bool> released_{false};
  const void* kind_ = nullptr;  // Its entry among the live handles.
  const void* key_ = nullptr;
};

}  // namespace qavra::media
