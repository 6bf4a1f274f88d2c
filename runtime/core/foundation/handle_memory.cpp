#include "foundation/handle_memory.h"

#include <sanitizer/asan_interface.h>

namespace qavra {

void HeldBlocks::hold(void* block, std::size_t bytes, Release release) {
  ASAN_POISON_MEMORY_REGION(block, bytes);
  Block oldest;
  {
    const std::lock_guard lock(mutex_);
    oldest = std::exchange(blocks_[next_], Block{block, bytes, release});
    next_ = (next_ + 1) % blocks_.size();
  }
  if (!oldest.address) return;
  ASAN_UNPOISON_MEMORY_REGION(oldest.address, oldest.bytes);
  oldest.release(oldest.address, oldest.bytes);
}

}  // namespace qavra
