/*
 * Keeps the state of a single offer/answer exchange, with no renegotiation. `own_` is the
 * description that offers and answers are written from; a remote offer adjusts it before the
 * answer is made. Whether a side has applied its description is told by `local_sdp_` being
 * non-empty and by `remote_applied_`. There is no locking here.
 */
#include "peer/negotiation.h"

#include "common/random.h"

namespace qavra::rtc {
namespace {

constexpr std::size_t kUfragBytes = 4;
constexpr std::size_t kPasswordBytes = 16;

}  // namespace

Negotiation::Negotiation(Fingerprint fingerprint) : session_id_(random_id()) {
  own_.ice = {random_hex(kUfragBytes), random_hex(kPasswordBytes)};
  own_.fingerprint = std::move(fingerprint);
  // An offer leaves the DTLS role open; a remote offer settles it in `apply_remote`.
  own_.setup = Description::Setup::kEither;
}

std::optional<std::string> Negotiation::create_offer() const {
  if (remote_applied_) return std::nullopt;
  return format_sdp(own_, session_id_);
}

std::optional<std::string> Negotiation::create_answer() const {
  if (signaling_state() != WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER) return std::nullopt;
  return format_sdp(own_, session_id_);
}

int32_t Negotiation::apply_local(const std::string& sdp, int32_t type) {
  if (const int32_t error = check_turn(type, !local_sdp_.empty(), remote_applied_)) return error;
  const auto description = parse_sdp(sdp);
  // The text may come back edited, but not with other ICE credentials, as the agent runs with
  // `own_.ice`.
  if (!description || description->ice != own_.ice) return WEBRTC_ERROR_INVALID_ARGUMENT;
  local_sdp_ = sdp;
  return WEBRTC_OK;
}

int32_t Negotiation::apply_remote(const Description& description, int32_t type) {
  using enum Description::Setup;
  if (const int32_t error = check_turn(type, remote_applied_, !local_sdp_.empty())) return error;
  if (type == WEBRTC_SDP_OFFER) {
    own_.mid = description.mid;
    own_.legacy_sctpmap = description.legacy_sctpmap;
    // Takes the role the peer left: passive against an active peer, else active.
    own_.setup = description.setup == kActive ? kPassive : kActive;
  } else if (description.setup == kEither) {
    return WEBRTC_ERROR_INVALID_ARGUMENT;
  }
  remote_applied_ = true;
  return WEBRTC_OK;
}

int32_t Negotiation::signaling_state() const {
  const bool local_applied = !local_sdp_.empty();
  // Stable covers both ends of the exchange: nothing applied yet, or both descriptions applied.
  if (local_applied == remote_applied_) return WEBRTC_SIGNALING_STATE_STABLE;
  return local_applied ? WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER : WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER;
}

// Each side applies one description: an offer if it is the first, else an answer.
int32_t Negotiation::check_turn(int32_t type, bool own_applied, bool other_applied) {
  if (type < WEBRTC_SDP_OFFER || type > WEBRTC_SDP_ANSWER) return WEBRTC_ERROR_INVALID_ARGUMENT;
  const bool answer = type != WEBRTC_SDP_OFFER;
  // A first offer passes, as `answer` and `other_applied` are both false; an offer after the other
  // side's offer fails.
  return !own_applied && answer == other_applied ? WEBRTC_OK : WEBRTC_ERROR_INVALID_STATE;
}

}  // namespace qavra::rtc
