#include "foundation/handle_memory.h"

#include <sanitizer/asan_interface.h>

namespace qavra {
namespace {

void release_block(void* block, std::size_t bytes, HeldBlocks::Release release) {
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
  release(block, bytes);
}

}  // namespace

HeldBlocks::~HeldBlocks() {
  for (const Block& block : blocks_) {
    if (block.address) release_block(block.address, block.bytes, block.release);
  }
}

void HeldBlocks::hold(void* block, std::size_t bytes, Release release) {
  ASAN_POISON_MEMORY_REGION(block, bytes);
  Block oldest;
  {
    const std::lock_guard lock(mutex_);
    oldest = std::exchange(blocks_[next_], Block{block, bytes, release});
    next_ = (next_ + 1) % blocks_.size();
  }
  if (oldest.address) release_block(oldest.address, oldest.bytes, oldest.release);
}

}  // namespace qavra
