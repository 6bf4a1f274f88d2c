#pragma once

#include <cstddef>
#include <cstdint>

namespace qavra::platform {

/// The outcome of a request to the sound server: kAudioOk, or the server's own error number.
using AudioStatus = int;
inline constexpr AudioStatus kAudioOk = 0;

/// The number of buffers that are on their way to or from the device at a time.
inline constexpr size_t kAudioBufferCount = 3;

enum class AudioDirection { kPlayout, kCapture };

/// A stream of interleaved signed 16-bit samples to or from the user's default device.
struct AudioStreamSpec {
  AudioDirection direction;
  uint32_t sample_rate_hz;
  uint32_t channels;
  size_t buffer_bytes;
};

}  // namespace qavra::platform
