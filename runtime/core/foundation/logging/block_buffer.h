#pragma once

#include <zlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/file.h"
#include "foundation/logging/block_format.h"

namespace qavra::foundation::logging {

/// The block being filled. It lives in a mapped file, so its lines outlive a process that is killed; where the file
/// cannot be had, it lives in memory. Not synchronised.
class BlockBuffer {
 public:
  static constexpr std::size_t kCapacity = kMaxBlockSize;

  /// A block that an earlier process left in the file is still there: take() it before the first append().
  explicit BlockBuffer(const std::filesystem::path& path);
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  ~BlockBuffer();

  bool is_mapped() const { return memory_.empty(); }
  /// Whether a link or a file with another name stood at the path, which is not ours and so was replaced.
  bool replaced_foreign_file() const { return replaced_; }
  /// The bytes in use, header included.
  std::size_t size() const { return size_; }

  /// Compresses a line into the block. A line that no longer fits is dropped.
  void append(std::string_view line);

  /// Closes the block and empties the buffer. The result is empty if there was no line.
  std::string take();

 private:
  bool map(const std::filesystem::path& path);
  void start_block();
  BlockHeader& header() { return *reinterpret_cast<BlockHeader*>(bytes_); }

  File file_;  // Kept open for its lock.
  std::vector<char> memory_;
  char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::uint16_t sequence_ = 0;
  bool replaced_ = false;
  z_stream deflater_{};
};

}  // namespace qavra::foundation::logging
