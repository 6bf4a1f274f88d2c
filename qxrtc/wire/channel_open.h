#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/text.h"

/// How data channels use SCTP (RFC 8831) and how one is opened (RFC 8832).
namespace qavra::rtc {

using StreamId = std::uint16_t;

inline constexpr StreamId kStreamCount = 1024;
inline constexpr std::size_t kMaxLabelLength = 0xffff;
inline constexpr std::uint8_t kChannelAck = 0x02;

/// SCTP cannot carry an empty message: one is sent as a single byte marked "empty".
enum class PayloadProtocol : std::uint32_t {
  kControl = 50,
  kText = 51,
  kBinary = 53,
  kEmptyText = 56,
  kEmptyBinary = 57,
};

/// The request for a reliable, ordered channel.
std::vector<std::uint8_t> format_channel_open(std::string_view label);

/// The label of a well-formed open request.
std::optional<std::string> parse_channel_open(Bytes message);

}  // namespace qavra::rtc
