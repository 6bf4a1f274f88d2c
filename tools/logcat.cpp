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
    "exit status 1.\n";

struct Block {
  bool compressed;
  std::string_view payload;

  std::size_t size() const { return sizeof(BlockHeader) + payload.size() + sizeof kBlockTail; }
};

/// The block at the start of `bytes`, if its frame is whole.
std::optional<Block> parse_block(std::string_view bytes) {
  BlockHeader header;
  if (bytes.size() <= sizeof header) return std::nullopt;
  std::memcpy(&header, bytes.data(), sizeof header);
  bytes.remove_prefix(sizeof header);

  if (header.magic != kPlainMagic && header.magic != kCompressedMagic) return std::nullopt;
  if (header.length >= bytes.size() || bytes[header.length] != kBlockTail) return std::nullopt;
  if (std::ranges::any_of(header.key, [](std::uint8_t byte) { return byte != 0; })) return std::nullopt;
  return Block{header.magic == kCompressedMagic, bytes.substr(0, header.length)};
}

/// Prints as many whole lines as the payload yields. False if it is damaged.
bool print_compressed(std::string_view payload) {
  z_stream stream{};
  if (inflateInit2(&stream, kRawDeflateWindowBits) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  stream.avail_in = static_cast<uInt>(payload.size());

  std::string text;
  int status = Z_OK;
  while (status == Z_OK) {
    char chunk[16384];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_SYNC_FLUSH);
    text.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);

  const std::size_t whole_lines = text.rfind('\n') + 1;
  std::fwrite(text.data(), 1, whole_lines, stdout);
  return status == Z_BUF_ERROR && whole_lines == text.size();  // The stream has no end: it runs out of input.
}

bool print_block(const Block& block) {
  if (block.compressed) return print_compressed(block.payload);
  std::fwrite(block.payload.data(), 1, block.payload.size(), stdout);
  return true;
}

bool print_blocks(const char* path, std::string_view bytes) {
  bool intact = true;
  for (std::size_t offset = 0; offset < bytes.size();) {
    if (const auto block = parse_block(bytes.substr(offset)); block && print_block(*block)) {
      offset += block->size();
      continue;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "qavra-logcat: %s: damaged block at offset %zu\n", path, offset);
    intact = false;
    // The length may be what is damaged, so the next block is searched for.
    do ++offset;
    while (offset < bytes.size() && !parse_block(bytes.substr(offset)));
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
