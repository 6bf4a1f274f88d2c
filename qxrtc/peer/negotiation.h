#pragma once

#include <qxrtc/qxrtc.h>

#include <optional>
#include <string>

#include "wire/sdp.h"

namespace qavra::rtc {

/// The one offer and answer of a connection: which description may be made or applied when.
class Negotiation {
 public:
  explicit Negotiation(Fingerprint fingerprint);

  /// Nothing when it is not this side's turn.
  std::optional<std::string> create_offer() const;
  std::optional<std::string> create_answer() const;

  /// `type` is a WEBRTC_SDP_*; the result is WEBRTC_OK or an error.
  int32_t apply_local(const std::string& sdp, int32_t type);
  int32_t apply_remote(const Description& description, int32_t type);

  int32_t signaling_state() const;
  const IceCredentials& credentials() const { return own_.ice; }
  /// Empty until it is applied.
  const std::string& local_sdp() const { return local_sdp_; }

 private:
  static int32_t check_turn(int32_t type, bool own_applied, bool other_applied);

  std::uint64_t session_id_;
  Description own_;
  std::string local_sdp_;
  bool remote_applied_ = false;
};

}  // namespace qavra::rtc
