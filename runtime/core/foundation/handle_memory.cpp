#include "foundation/handle_memory.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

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
constexpr std::size_t kMaxParts = 1024;            // Runs of usable pages apart, each a mapping of the system's.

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
      if (page != page_of(next_)) set_free(page);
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
    for (auto idle = idle_.find(unused - page_); idle != idle_.end(); idle = idle_.find(unused - page_)) {
      idle_.erase(idle);
      unused -= page_;
    }
    if (end_ != 0 && !usable(unused - page_)) --parts_;
    if (unused < usable_) retire(unused, usable_ - unused);
    next_ = usable_ = reinterpret_cast<Address>(space);
    ++parts_;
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

  /// A page whose blocks have all been freed, and that no block will come to. Made inaccessible as soon as that costs
  /// no mapping of the system's, that is when a neighbour is inaccessible already, and then with the free pages around
  /// it. Otherwise it is cut out of the usable pages around it, which parts them into two mappings, only while the
  /// space has fewer than kMaxParts of them: an application that keeps one object of many alive would else part its
  /// pages into a mapping per live object, without end, and reach the system's limit on mappings. Past that its memory
  /// goes back and the page stays usable, until a neighbour is retired.
  void set_free(Address page) {
    const bool before_usable = usable(page - page_), after_usable = usable(page + page_);
    if (before_usable && after_usable && parts_ >= kMaxParts) {
      ::madvise(reinterpret_cast<void*>(page), page_, MADV_DONTNEED);
      idle_.insert(page);
      return;
    }
    Address from = page, to = page + page_;
    for (auto idle = idle_.find(from - page_); idle != idle_.end(); idle = idle_.find(from - page_)) {
      idle_.erase(idle);
      from -= page_;
    }
    for (auto idle = idle_.find(to); idle != idle_.end(); idle = idle_.find(to)) {
      idle_.erase(idle);
      to += page_;
    }
    const bool before = usable(from - page_), after = usable(to);
    if (before && after) ++parts_;
    if (!before && !after) --parts_;
    retire(from, to - from);
  }

  /// Whether the page is usable: it holds a block, is free but not yet retired, or takes the next block or lies ahead
  /// of it (the page of the next block is made usable with it, if it is not yet).
  bool usable(Address page) const {
    return blocks_on_.contains(page) || idle_.contains(page) ||
           (page >= page_of(next_) && page < std::max(usable_, page_of(next_) + page_));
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
  std::unordered_set<Address> idle_;                      // The usable pages, behind the next block, that have none.
  std::size_t parts_ = 0;                                 // The runs of usable pages.
};

HandleSpace& handle_space() { return immortal<HandleSpace>(); }

}  // namespace

void* allocate_handle_memory(std::size_t bytes) { return handle_space().allocate(bytes); }

void free_handle_memory(void* block, std::size_t bytes) {
  if (block) handle_space().free(block, bytes);
}

}  // namespace qavra
