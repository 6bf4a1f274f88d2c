/// The memory of the objects behind handles.
///
///   const auto encoder = make_handle<QavraVideoEncoder>();
///
/// A handle is the object's address, and an application may still pass it after its destroy: a second destroy, or a
/// late call from another thread, perhaps long after. Were the address given to a new object, as an allocator likes to
/// do, that call would reach the new object. So the objects behind handles live in address space of their own, whose
/// addresses are each given once in the life of the process: a stale handle stays unique, and refused, however many
/// objects are made after it. The memory of a destroyed object goes back to the system once no live object shares its
/// page and the next objects are placed past it; the address space stays reserved and inaccessible, so that a read
/// through a stale handle faults there (past a bound on the mappings that this takes, a freed page between live ones
/// only gives its memory back). The handle stays the address, rather than a number looked up beside it, as the
/// application reads some records through theirs (QavraOwnedBytes), and an object hands itself to its callbacks.
/// Under AddressSanitizer a destroyed object is poisoned, and each object is followed by a poisoned zone, as the
/// sanitizer's own allocator would do, and the space is a root of the leak checker.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace qavra {

/// Memory for an object behind a handle, at an address that no block had before and none will have after; throws
/// std::bad_alloc when the memory or the address space runs out.
void* allocate_handle_memory(std::size_t bytes);

/// Frees a block that allocate_handle_memory() gave, of the size asked for. Its address is not given again.
void free_handle_memory(void* block, std::size_t bytes);

/// Allocates what std::allocate_shared makes for an object that a handle stands for.
template <typename T>
struct HandleAllocator {
  using value_type = T;

  HandleAllocator() = default;
  template <typename U>
  explicit(false) HandleAllocator(const HandleAllocator<U>&) {}

  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  T* allocate(std::size_t count) { return static_cast<T*>(allocate_handle_memory(count * sizeof(T))); }
  void deallocate(T* block, std::size_t count) { free_handle_memory(block, count * sizeof(T)); }

  template <typename U>
  bool operator==(const HandleAllocator<U>&) const {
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
