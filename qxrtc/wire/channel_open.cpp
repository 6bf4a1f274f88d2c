/*
 * Writes and reads the message that opens a data channel: a 12-byte header, then the label, then
 * the protocol. Numbers are in network byte order.
 */
#include "wire/channel_open.h"

#include <algorithm>

namespace qavra::rtc {
namespace {

constexpr std::uint8_t kChannelOpen = 0x03;
constexpr std::uint16_t kNormalPriority = 256;
constexpr std::size_t kPriorityOffset = 2;
constexpr std::size_t kLabelLengthOffset = 8;
constexpr std::size_t kProtocolLengthOffset = 10;
constexpr std::size_t kHeaderSize = 12;

// The bytes 0x01 0x00 give 256.
std::size_t load_u16(Bytes bytes, std::size_t offset) { return std::size_t{bytes[offset]} << 8 | bytes[offset + 1]; }

void store_u16(std::span<std::uint8_t> bytes, std::size_t offset, std::size_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

}  // namespace

// The label must not exceed kMaxLabelLength, as its length is stored in 16 bits. Bytes left at
// zero also have a meaning: a reliable, ordered channel and an empty protocol.
std::vector<std::uint8_t> format_channel_open(std::string_view label) {
  std::vector<std::uint8_t> message(kHeaderSize + label.size());
  message.at(0) = kChannelOpen;
  store_u16(message, kPriorityOffset, kNormalPriority);
  store_u16(message, kLabelLengthOffset, label.size());
  std::ranges::copy(label, message.begin() + kHeaderSize);
  return message;
}

std::optional<std::string> parse_channel_open(Bytes message) {
  if (message.size() < kHeaderSize || message[0] != kChannelOpen) return std::nullopt;
  const std::size_t label_length = load_u16(message, kLabelLengthOffset);
  // The sum is taken in std::size_t and so cannot wrap. For the label "chat" and no protocol it is
  // 12 + 4 + 0 = 16; bytes beyond that are tolerated.
  if (kHeaderSize + label_length + load_u16(message, kProtocolLengthOffset) > message.size()) {
    return std::nullopt;
  }
  const Bytes label = message.subspan(kHeaderSize, label_length);
  return std::string(label.begin(), label.end());
}

}  // namespace qavra::rtc
