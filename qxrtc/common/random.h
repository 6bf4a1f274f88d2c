#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// Values from the kernel's random source, fit for secrets.
namespace qavra::rtc {

/// At most 256.
std::vector<std::uint8_t> random_bytes(std::size_t count);

/// Two lower-case hexadecimal characters for each of `bytes` (at most 256).
std::string random_hex(std::size_t bytes);

/// Below 2^63, as SDP session ids and certificate serial numbers must be.
std::uint64_t random_id();

}  // namespace qavra::rtc
