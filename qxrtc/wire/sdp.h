#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/candidate.h"

namespace qavra::rtc {

struct IceCredentials {
  std::string ufrag;
  std::string password;

  bool operator==(const IceCredentials&) const = default;
};

struct Fingerprint {
  std::string algorithm;  // "sha-256", "sha-384" or "sha-512"
  std::vector<std::uint8_t> digest;

  bool operator==(const Fingerprint&) const = default;
};

/// A session description whose one media section carries data channels (RFC 8841).
struct Description {
  /// Which end starts the DTLS handshake: the active one.
  enum class Setup { kActive, kPassive, kEither };
  static constexpr std::uint16_t kDefaultSctpPort = 5000;
  /// What a peer takes when it announces no max-message-size (RFC 8841).
  static constexpr std::size_t kDefaultMaxMessageSize = 64 * 1024;

  std::string mid = "0";
  IceCredentials ice;
  Fingerprint fingerprint;
  Setup setup = Setup::kActive;
  std::uint16_t sctp_port = kDefaultSctpPort;
  /// The pre-standard "DTLS/SCTP" form, which some peers still offer; the answer mirrors it.
  bool legacy_sctpmap = false;
  /// The largest message that this end takes; ours always announces WEBRTC_MAX_MESSAGE_SIZE.
  std::size_t max_message_size = kDefaultMaxMessageSize;
  std::vector<Candidate> candidates;
};

/// Nothing for a description that lacks credentials or a strong fingerprint, or has other media.
std::optional<Description> parse_sdp(std::string_view text);

/// Leaves the candidates out: ours are trickled.
std::string format_sdp(const Description& description, std::uint64_t session_id);

}  // namespace qavra::rtc
