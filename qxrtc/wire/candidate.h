#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qavra::rtc {

/// An ICE candidate attribute (RFC 8839, RFC 6544), reduced to what connectivity checks need.
struct Candidate {
  enum class Type { kHost, kServerReflexive, kPeerReflexive, kRelayed };
  enum class Transport { kUdp, kTcpActive, kTcpPassive, kTcpSimultaneous };

  std::string foundation;
  std::uint16_t component = 0;
  Transport transport = Transport::kUdp;
  std::uint32_t priority = 0;
  std::string address;
  std::uint16_t port = 0;
  Type type = Type::kHost;
};

/// Parses "candidate:...", with or without "a=" before it.
std::optional<Candidate> parse_candidate(std::string_view text);

}  // namespace qavra::rtc
