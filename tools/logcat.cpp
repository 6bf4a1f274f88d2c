// qavra-logcat: prints the library's day files as text.
#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/file.h"
#include "foundation/logging/block_format.h"

namespace {

using namespace qavra::foundation::logging;

constexpr char kUsage[] =
    "Usage: qavra-logcat FILE...\n"
    "Prints QaVRA log files (QAVRA_YYYYMMDD.xlog) as text. A damaged block is reported and skipped, and makes the\n"
    "exit status 1. So does a block that exceeds the format's limits, and one that the end of the file cuts short, "
    "whose\n"
    "readable lines are printed first.\n";

constexpr std::size_t kMaxPayloadSize = kMaxBlockSize - sizeof(BlockHeader) - sizeof kBlockTail;

struct Block {
  bool compressed;
  std::string_view payload;
  std::size_t length;  ///< As the header says: more than the payload when the file ends first.

  bool cut() const { return payload.size() < length; }
  std::size_t size() const { return sizeof(BlockHeader) + payload.size() + sizeof kBlockTail; }
};

/// The block at the start of `bytes`, if its frame is whole, or else if it is cut short by the end of `bytes`.
std::optional<Block> parse_block(std::string_view bytes, bool or_cut = false) {
  BlockHeader header;
  if (bytes.size() <= sizeof header) return std::nullopt;
  std::memcpy(&header, bytes.data(), sizeof header);
  bytes.remove_prefix(sizeof header);

  if (header.magic != kPlainMagic && header.magic != kCompressedMagic) return std::nullopt;
  if (std::ranges::any_of(header.key, [](std::uint8_t byte) { return byte != 0; })) return std::nullopt;
  const bool compressed = header.magic == kCompressedMagic;
  if (header.length >= bytes.size()) {
    if (!or_cut) return std::nullopt;
    return Block{compressed, bytes, header.length};
  }
  if (bytes[header.length] != kBlockTail) return std::nullopt;
  return Block{compressed, bytes.substr(0, header.length), header.length};
}

/// Writes whole lines as they come, and holds back the one that is not finished yet.
class LinePrinter {
 public:
  /// False for a line longer than any that the format holds.
  bool add(std::string_view text) {
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
      if (unfinished_.size() + end + 1 > kMaxLineSize) return false;
      std::fwrite(unfinished_.data(), 1, unfinished_.size(), stdout);
      std::fwrite(text.data(), 1, end + 1, stdout);
      unfinished_.clear();
    }
    unfinished_ += text;
    return unfinished_.size() <= kMaxLineSize;
  }

  bool line_is_finished() const { return unfinished_.empty(); }

 private:
  std::string unfinished_;
};

enum class Outcome { kPrinted, kDamaged, kTooLarge };

/// Prints the whole lines that the payload yields, a chunk at a time, so that what a block holds need never be in
/// memory at once.
Outcome print_compressed(std::string_view payload) {
  z_stream stream{};
  if (inflateInit2(&stream, kRawDeflateWindowBits) != Z_OK) return Outcome::kDamaged;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  stream.avail_in = static_cast<uInt>(payload.size());

  LinePrinter lines;
  int status = Z_OK;
  bool fits = true;
  while (status == Z_OK && fits) {
    char chunk[16384];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_SYNC_FLUSH);
    fits = lines.add({chunk, sizeof chunk - stream.avail_out});
  }
  inflateEnd(&stream);
  if (!fits) return Outcome::kTooLarge;
  // The stream has no end: it runs out of input.
  return status == Z_BUF_ERROR && lines.line_is_finished() ? Outcome::kPrinted : Outcome::kDamaged;
}

Outcome print_block(const Block& block) {
  if (block.length > kMaxPayloadSize) return Outcome::kTooLarge;
  if (block.compressed) return print_compressed(block.payload);
  std::fwrite(block.payload.data(), 1, block.payload.size(), stdout);
  return Outcome::kPrinted;
}

void report(const char* path, const char* what, std::size_t offset) {
  std::fflush(stdout);
  std::fprintf(stderr, "qavra-logcat: %s: %s at offset %zu\n", path, what, offset);
}

/// Prints what a block that the end of the file cuts short holds, as when its writer stopped halfway. False if it is
/// no such block.
bool print_cut_block(const char* path, std::string_view bytes, std::size_t offset) {
  const auto block = parse_block(bytes.substr(offset), /*or_cut=*/true);
  if (!block || !block->cut() || block->length > kMaxPayloadSize) return false;
  if (block->compressed) print_compressed(block->payload);
  report(path, "the lines above are all there is of a block cut short by the end of the file", offset);
  return true;
}

bool print_blocks(const char* path, std::string_view bytes) {
  bool intact = true;
  for (std::size_t offset = 0; offset < bytes.size();) {
    const auto block = parse_block(bytes.substr(offset));
    const Outcome outcome = block ? print_block(*block) : Outcome::kDamaged;
    if (outcome == Outcome::kPrinted) {
      offset += block->size();
      continue;
    }
    intact = false;
    if (outcome == Outcome::kTooLarge) {
      report(path, "block beyond the format's limits (153600 bytes, lines of 16 KiB) skipped", offset);
      offset += block->size();
      continue;
    }
    // The length may be what is damaged, so the next block is searched for.
    const std::size_t damaged = offset;
    do ++offset;
    while (offset < bytes.size() && !parse_block(bytes.substr(offset)));
    if (offset < bytes.size() || !print_cut_block(path, bytes, damaged)) report(path, "damaged block", damaged);
  }
  return intact;
}

bool print_file(const char* path) {
  qavra::File file = qavra::File::open(path, O_RDONLY);
  std::string bytes;
  char chunk[65536];
  ssize_t count = -1;
  while (file && (count = file.read(chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(count));
  if (count < 0) {
    std::fprintf(stderr, "qavra-logcat: %s: %s\n", path, std::strerror(errno));
    return false;
  }
  return print_blocks(path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (const std::string_view first = argv[1]; first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }

  bool succeeded = true;
  for (int i = 1; i < argc; ++i) succeeded &= print_file(argv[i]);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("qavra-logcat: cannot write the output\n", stderr);
    return 1;
  }
  return succeeded ? 0 : 1;
}
