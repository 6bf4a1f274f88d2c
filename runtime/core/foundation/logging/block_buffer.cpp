#include "foundation/logging/block_buffer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace qavra::foundation::logging {
namespace {

constexpr std::size_t kMaxSize = BlockBuffer::kCapacity - sizeof kBlockTail;
constexpr std::size_t kSyncFlushSize = 16;  // More than the marker ever takes.

}  // namespace

BlockBuffer::BlockBuffer(const std::filesystem::path& path) {
  if (deflateInit2(&deflater_, Z_BEST_COMPRESSION, Z_DEFLATED, kRawDeflateWindowBits, MAX_MEM_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  if (!map(path)) {
    memory_.resize(kCapacity);
    bytes_ = memory_.data();
  }
  if (header().has_valid_magic()) {
    size_ = std::min(sizeof(BlockHeader) + header().length, kMaxSize);
    header().length = static_cast<std::uint32_t>(size_ - sizeof(BlockHeader));
  }
}

BlockBuffer::~BlockBuffer() {
  deflateEnd(&deflater_);
  if (is_mapped()) munmap(bytes_, kCapacity);
}

bool BlockBuffer::map(const std::filesystem::path& path) {
  // Never a file outside the log directories: a link, or a file that has another name, is replaced by one of our own.
  File file = File::open_own(path, O_RDWR, &replaced_);
  // Two processes with one log root would write over each other's block.
  if (!file || flock(file.descriptor(), LOCK_EX | LOCK_NB) != 0) return false;
  // The space is claimed now, because on a full disk a store into a hole raises SIGBUS.
  if (posix_fallocate(file.descriptor(), 0, kCapacity) != 0 || ftruncate(file.descriptor(), kCapacity) != 0)
    return false;

  void* mapping = mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE, MAP_SHARED, file.descriptor(), 0);
  if (mapping == MAP_FAILED) return false;
  bytes_ = static_cast<char*>(mapping);
  file_ = std::move(file);
  return true;
}

void BlockBuffer::start_block() {
  if (++sequence_ == 0) sequence_ = 1;
  const std::uint8_t hour = current_hour();
  header() = {.magic = kCompressedMagic, .sequence = sequence_, .begin_hour = hour, .end_hour = hour};
  size_ = sizeof(BlockHeader);
  deflateReset(&deflater_);
}

void BlockBuffer::append(std::string_view line) {
  if (size_ == 0) start_block();
  const std::size_t room = kMaxSize - size_;
  if (deflateBound(&deflater_, line.size()) + kSyncFlushSize > room) return;

  deflater_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(line.data()));
  deflater_.avail_in = static_cast<uInt>(line.size());
  deflater_.next_out = reinterpret_cast<Bytef*>(bytes_ + size_);
  deflater_.avail_out = static_cast<uInt>(room);
  deflate(&deflater_, Z_SYNC_FLUSH);

  // The length comes last: a process killed before this leaves a block that ends with the previous line.
  size_ += room - deflater_.avail_out;
  header().length = static_cast<std::uint32_t>(size_ - sizeof(BlockHeader));
}

std::string BlockBuffer::take() {
  std::string block;
  if (size_ > sizeof(BlockHeader)) {
    header().end_hour = current_hour();
    bytes_[size_] = kBlockTail;
    block.assign(bytes_, size_ + sizeof kBlockTail);
  }
  std::memset(bytes_, 0, kCapacity);
  size_ = 0;
  return block;
}

}  // namespace qavra::foundation::logging
