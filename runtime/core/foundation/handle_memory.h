/// The memory of the objects behind handles.
///
///   const auto encoder = make_handle<QavraVideoEncoder>();
///
/// A handle is the object's address, and an application may still pass it after its destroy: a second destroy, or a
/// late call from another thread. Were the address given to a new object at once, as an allocator likes to do, that
/// call would reach the new object. So the memory of the last `kHeldBlocks` destroyed objects of each type is held back
/// from the allocator, and a stale handle stays unique, and refused, until as many more of its type have gone. Under
/// AddressSanitizer the held memory is poisoned, so that a read of a destroyed object is still reported.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "foundation/ownership.h"

namespace qavra {

inline constexpr std::size_t kHeldBlocks = 64;

/// The blocks that the objects of one type have freed last.
class HeldBlocks {
 public:
  using Release = void (*)(void* block, std::size_t bytes);

  HeldBlocks() = default;
  HeldBlocks(const HeldBlocks&) = delete;
  HeldBlocks& operator=(const HeldBlocks&) = delete;
  /// Releases what it holds.
  ~HeldBlocks();

  /// Takes a freed block, and releases the one that has been held longest once `kHeldBlocks` are held.
  void hold(void* block, std::size_t bytes, Release release);

 private:
  struct Block {
    void* address = nullptr;
    std::size_t bytes = 0;
    Release release = nullptr;
  };

  std::mutex mutex_;  // A leaf: guards the fields below.
  std::array<Block, kHeldBlocks> blocks_{};
  std::size_t next_ = 0;
};

/// The held blocks of the type `T`.
template <typename T>
HeldBlocks& held_blocks_of() {
  struct OfT : HeldBlocks {};
  return immortal<OfT>();
}

/// Allocates what std::allocate_shared makes for an object of the type `Of`, and hands its freed memory to that type's
/// held blocks.
template <typename T, typename Of = T>
struct HandleAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = HandleAllocator<U, Of>;
  };

  HandleAllocator() = default;
  template <typename U>
  explicit(false) HandleAllocator(const HandleAllocator<U, Of>&) {}

  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
  void deallocate(T* block, std::size_t count) {
    held_blocks_of<Of>().hold(block, count * sizeof(T),
                              [](void* freed, std::size_t bytes) { ::operator delete(freed, bytes); });
  }

  template <typename U>
  bool operator==(const HandleAllocator<U, Of>&) const {
    return true;
  }
};

/// make_shared for an object that a handle will stand for.
template <typename T, typename... Arguments>
std::shared_ptr<T> make_handle(Arguments&&... arguments) {
  return std::allocate_shared<T>(HandleAllocator<T>(), std::forward<Arguments>(arguments)...);
}

/// make_handle for an object whose failed allocation has a log line or a code of its own: null instead of a throw.
template <typename T, typename... Arguments>
std::shared_ptr<T> try_make_handle(Arguments&&... arguments) {
  try {
    return make_handle<T>(std::forward<Arguments>(arguments)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace qavra
