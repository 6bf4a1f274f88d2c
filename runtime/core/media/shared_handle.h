#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "foundation/ownership.h"

namespace qavra::media {

/// The base of a pipeline that the C API hands out. The application's references together are one owner of it, and each
/// thread that works for it is another, so a release from inside a callback leaves the freeing to the last of them.
class SharedHandle : public std::enable_shared_from_this<SharedHandle> {
 public:
  virtual ~SharedHandle() = default;

  /// Makes a handle with one reference, or null when memory runs out.
  template <typename Handle>
  static Handle* create() {
    const auto handle = try_make_shared<Handle>();
    if (handle) handle->self_ = handle;
    return handle.get();
  }

  void retain() { references_.fetch_add(1, std::memory_order_relaxed); }

  /// Whoever drops the last reference gets the application's ownership, and shuts the pipeline down before letting go.
  [[nodiscard]] std::shared_ptr<SharedHandle> drop_reference() {
    // A callback that runs during the shut-down may retain and release once more.
    if (references_.fetch_sub(1) != 1 || released_.exchange(true)) return nullptr;
    return std::move(self_);
  }

 private:
  std::atomic<std::int32_t> references_{1};
  std::atomic<bool> released_{false};
  std::shared_ptr<SharedHandle> self_;
};

}  // namespace qavra::media
