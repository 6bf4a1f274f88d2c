#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/ice_server.h"

namespace qavra::rtc {

/// One text frame between a signalling client and the server; docs/cloud.md has the protocol.
struct SignalMessage {
  enum class Type {
    kCall,
    kTurn,
    kAnswer,
    kCandidate,
    kConnected,
    kTimeout,
    kEvents,
    kFlags,
    kError,
  };
  static constexpr std::size_t kMaxSize = 32 * 1024;
  static constexpr std::size_t kMaxIdLength = 64;
  static constexpr std::uint32_t kDefaultTimeoutMs = 30'000;

  Type type;
  std::string call_id{};  // all but flags and error
  /// The SDP of a call or answer, the candidate, the events, or the reason of an error.
  std::string text{};
  std::string from{};                            // call
  std::uint32_t timeout_ms = kDefaultTimeoutMs;  // call
  std::string mid{};                             // candidate
  IcePolicy policy{};                            // turn
  std::uint16_t flags = 0;                       // flags
};

/// Nothing for an unknown type or a missing or malformed member.
std::optional<SignalMessage> parse_signal_message(std::string_view text);
std::string format_signal_message(const SignalMessage& message);

/// A statistics event that a server reports.
struct ServerEvent {
  std::uint16_t type;
  std::uint16_t timestamp;
  std::optional<std::string> data;
};

/// Parses the text of an "events" message: [{"type": 1, "ts": 2, "data": "..."}, ...].
std::optional<std::vector<ServerEvent>> parse_server_events(std::string_view text);

}  // namespace qavra::rtc
