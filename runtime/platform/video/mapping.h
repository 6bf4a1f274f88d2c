#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <memory>

namespace qavra::platform {

struct Unmap {
  std::size_t size = 0;
  void operator()(std::uint8_t* start) const { munmap(start, size); }
};

/// Owns memory that is shared with a driver or another process.
using Mapping = std::unique_ptr<std::uint8_t, Unmap>;

/// Empty on failure.
inline Mapping map_shared(int descriptor, std::size_t size, off_t offset = 0) {
  void* const start = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, offset);
  return Mapping(start == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(start), Unmap{size});
}

}  // namespace qavra::platform
