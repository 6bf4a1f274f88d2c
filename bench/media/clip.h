#pragma once

#include <cstdint>
#include <vector>

namespace qavra::bench {

/// Encoded pictures, from one key frame up to the next, which may therefore be played in a loop.
using Clip = std::vector<std::vector<std::uint8_t>>;

/// Encodes a scene that is busy enough to use the whole bit rate, as the pattern camera's is not. Throws if the clip
/// misses that rate by more than a tenth.
Clip make_clip();

}  // namespace qavra::bench
