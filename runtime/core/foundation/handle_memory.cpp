#include "foundation/handle_memory.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "foundation/ownership.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qavra {
namespace {

using Address = std::uintptr_t;

constexpr Address kAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
#if defined(__SANITIZE_ADDRESS__)
constexpr Address kRedZone = 32;  // Poisoned after each block, so that a read past its end is reported.
#else
constexpr Address kRedZone = 0;
#endif
constexpr Address kReserved = Address{256} << 20;  // Address space taken from the system at a time.
constexpr Address kCommitted = Address{64} << 10;  // Made usable at a time, ahead of the blocks.

Address round_up(Address value, Address to) { return (value + to - 1) / to * to; }

/// Gives out its address space in order, once. A page is usable from the first block on it until the last block on it
/// has been freed and no later block can come to it; then its memory goes back to the system and the page becomes
/// inaccessible again.
class HandleSpace {
 public:
  void* allocate(std::size_t bytes) {
    const Address size = round_up(std::max<Address>(bytes, 1) + kRedZone, kAlignment);
    Address block = 0;
    {
      const std::lock_guard lock(mutex_);
      if (size > end_ - next_) reserve(size);
      if (next_ + size > usable_) {
        const Address usable = std::min(end_, round_up(next_ + size, kCommitted));
        if (::mprotect(reinterpret_cast<void*>(usable_), usable - usable_, PROT_READ | PROT_WRITE) != 0) {
          throw std::bad_alloc();
        }
        usable_ = usable;
      }
      block = next_;
      count_pages(block, size);
      next_ += size;
    }
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(block + bytes), size - bytes);
    return reinterpret_cast<void*>(block);
  }

  void free(void* freed, std::size_t bytes) {
    const auto block = reinterpret_cast<Address>(freed);
    const Address size = round_up(std::max<Address>(bytes, 1) + kRedZone, kAlignment);
    ASAN_POISON_MEMORY_REGION(freed, size);
    const std::lock_guard lock(mutex_);
    for (Address page = page_of(block); page < block + size; page += page_) {
      const auto on = blocks_on_.find(page);
      if (on == blocks_on_.end() || --on->second != 0) continue;
      blocks_on_.erase(on);
      // The page that takes the next block stays.
      if (page != page_of(next_)) retire(page, page_);
    }
  }

 private:
  Address page_of(Address address) const { return address / page_ * page_; }

  /// Takes new address space for blocks from `size` bytes on, and leaves the rest of the space before.
  void reserve(Address size) {
    const Address bytes = std::max(kReserved, round_up(size, page_));
    void* const space = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED) throw std::bad_alloc();
#if defined(__SANITIZE_ADDRESS__)
    // What the objects point to is reachable.
    __lsan_register_root_region(space, bytes);
#endif
    // The usable pages from the next block on had no block, or have none left, and none will come to them now.
    Address unused = round_up(next_, page_);
    if (unused != next_ && !blocks_on_.contains(page_of(next_))) unused = page_of(next_);
    if (unused < usable_) retire(unused, usable_ - unused);
    next_ = usable_ = reinterpret_cast<Address>(space);
    end_ = next_ + bytes;
  }

  /// Counts a new block on each of its pages, or throws with nothing counted.
  void count_pages(Address block, Address size) {
    Address page = page_of(block);
    try {
      for (; page < block + size; page += page_) ++blocks_on_[page];
    } catch (const std::bad_alloc&) {
      for (Address counted = page_of(block); counted < page; counted += page_) {
        if (--blocks_on_[counted] == 0) blocks_on_.erase(counted);
      }
      throw;
    }
  }

  /// Gives the memory of pages back and makes them inaccessible; their addresses stay taken.
  static void retire(Address page, Address bytes) {
    void* const at = reinterpret_cast<void*>(page);
    if (::mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED) {
      // Out of mappings: the memory at least goes back.
      ::madvise(at, bytes, MADV_DONTNEED);
    }
  }

  const Address page_ = static_cast<Address>(::sysconf(_SC_PAGESIZE));
  std::mutex mutex_;                                      // A leaf: guards the fields below.
  Address next_ = 0;                                      // The address of the next block.
  Address usable_ = 0;                                    // The end of the usable pages from the next block on.
  Address end_ = 0;                                       // The end of the address space reserved.
  std::unordered_map<Address, std::uint32_t> blocks_on_;  // The number of blocks on each usable page that has one.
};

HandleSpace& handle_space() { return immortal<HandleSpace>(); }

}  // namespace

void* allocate_handle_memory(std::size_t bytes) { return handle_space().allocate(bytes); }

void free_handle_memory(void* block, std::size_t bytes) {
  if (block) handle_space().free(block, bytes);
}

}  // namespace qavra
