/*
 * Builds a whole uncompressed block in memory: header, text and one-byte tail.
 */
#include "foundation/logging/block_format.h"

#include <bit>

#include "foundation/clock.h"

namespace qavra::foundation::logging {

// The header's bytes go out as they lie in memory, so size and byte order belong to the format: 1
// + 2 + 1 + 1 + 4 + 64 = 73.
static_assert(sizeof(BlockHeader) == 73 && std::endian::native == std::endian::little);

std::uint8_t current_hour() { return static_cast<std::uint8_t>(local_time(std::time(nullptr)).tm_hour); }

std::string plain_block(std::string_view text) {
  const std::uint8_t hour = current_hour();
  const BlockHeader header{
      .magic = kPlainMagic, .begin_hour = hour, .end_hour = hour, .length = static_cast<std::uint32_t>(text.size())};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header).append(text) + kBlockTail;
}

}  // namespace qavra::foundation::logging
