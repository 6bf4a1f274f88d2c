/*
 * Draws every value from getentropy and throws when that fails, so callers never get a partly
 * filled one.
 */
#include "common/random.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "wire/text.h"

namespace qavra::rtc {
namespace {

void fill(void* buffer, std::size_t size) {
  if (getentropy(buffer, size) != 0) {
    throw std::system_error(errno, std::generic_category(), "getentropy");
  }
}

}  // namespace

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  fill(bytes.data(), bytes.size());
  return bytes;
}

std::string random_hex(std::size_t bytes) { return to_hex(random_bytes(bytes)); }

std::uint64_t random_id() {
  std::uint64_t value = 0;
  fill(&value, sizeof value);
  // Drops one bit: the largest draw, 2^64 - 1, becomes 2^63 - 1.
  return value >> 1;
}

}  // namespace qavra::rtc
