#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qavra::rtc {

inline std::uintptr_t next_handle_number() {
  static std::atomic<std::uintptr_t> last{0};
  return ++last;
}

/// Maps the C API's handles to their objects. A handle is a number that is never given out twice,
/// so a stale one finds nothing, and a call keeps its object alive against a concurrent close.
template <typename Handle, typename Object>
class HandleTable {
 public:
  Handle* add(std::shared_ptr<Object> object) {
    auto* handle = reinterpret_cast<Handle*>(next_handle_number());
    const std::lock_guard lock(mutex_);
    objects_.emplace(handle, std::move(object));
    return handle;
  }

  std::shared_ptr<Object> find(const Handle* handle) const {
    const std::lock_guard lock(mutex_);
    const auto found = objects_.find(handle);
    return found == objects_.end() ? nullptr : found->second;
  }

  void remove(const Handle* handle) {
    std::shared_ptr<Object> released_outside_the_lock;
    const std::lock_guard lock(mutex_);
    if (auto node = objects_.extract(handle)) released_outside_the_lock = std::move(node.mapped());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const Handle*, std::shared_ptr<Object>> objects_;  // guarded by mutex_
};

}  // namespace qavra::rtc
