#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/engine.h"

/// The messages that peers exchange on their data channels: see docs/wire-protocol.md.
namespace qavra::engine {

using Bytes = std::span<const uint8_t>;

enum class Channel : size_t { kCommand, kAudio, kVideo };
/// The channels' labels, in the order of Channel, which is the order the caller requests them in.
inline constexpr std::array kChannelLabels{"0", "1", "2"};

std::optional<Channel> channel_with_label(std::string_view label);

/// The engine's own command words. Each is followed by one byte, a stream id.
enum class ControlWord : uint32_t {
  kRequestKeyFrame = 0x400,
  kSubscribeVideo = 0x402,
  kUnsubscribeVideo = 0x404,
  kSubscribeAudio = 0x406,
  kUnsubscribeAudio = 0x408,
};

constexpr bool is_audio(uint8_t media) { return media > kMediaMessage && media <= kMediaLastAudio; }
constexpr bool is_video(uint8_t media) { return media > kMediaLastAudio && media <= kMediaLastVideo; }

inline constexpr size_t kCommandWordBytes = 4;
inline constexpr size_t kFrameHeaderBytes = 12;

std::array<uint8_t, kCommandWordBytes> encode_command_word(uint32_t word);
std::array<uint8_t, kFrameHeaderBytes> encode_frame_header(const QAVRAFRAMEINFO& info);

/// Reports a message received on `channel` to its slot in `callbacks`, or drops it as malformed.
void read_message(Channel channel, Bytes message, const QAVRACALLBACKS& callbacks, _qavra_conn* conn);

}  // namespace qavra::engine
