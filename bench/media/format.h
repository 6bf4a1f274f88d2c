/// The media that every measurement uses: H.264 at 720p30 and 2 Mbit/s, and G.711 in frames of 10 ms.
#pragma once

#include <chrono>
#include <cstdint>

namespace qavra::bench {

inline constexpr std::uint32_t kWidth = 1280;
inline constexpr std::uint32_t kHeight = 720;
inline constexpr std::uint32_t kFps = 30;
inline constexpr std::uint32_t kBitrateKbps = 2000;
/// The library's own choice.
inline constexpr std::uint32_t kKeyFrameInterval = 3 * kFps;

using PicturePeriod = std::chrono::duration<std::int64_t, std::ratio<1, kFps>>;
using SoundPeriod = std::chrono::duration<std::int64_t, std::centi>;

}  // namespace qavra::bench
