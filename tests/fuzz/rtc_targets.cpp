// What the WebRTC library and qavra-cloud read. Whatever they accept must survive being written and read again: the
// server passes messages on that way, and an answer repeats parts of the offer.
#include <algorithm>
#include <tuple>

#include "fuzz/targets.h"
#include "wire/channel_open.h"
#include "wire/sdp.h"
#include "wire/signal_message.h"

namespace qavra::fuzz {
namespace {

using namespace rtc;

// The tuple holds references, so it must not outlive the server it was made from.
auto fields(const IceServer& s) { return std::tie(s.turn, s.tcp, s.host, s.port, s.username, s.password); }

auto fields(const Description& d) {
  return std::tie(d.mid, d.ice, d.fingerprint, d.setup, d.sctp_port, d.legacy_sctpmap);
}

// The servers of the policy are missing here and have to be compared separately, with same_server.
auto fields(const SignalMessage& m) {
  return std::tie(m.type, m.call_id, m.text, m.from, m.timeout_ms, m.mid, m.flags, m.policy.relay_only,
                  m.policy.tcp_candidates);
}

bool same_server(const IceServer& a, const IceServer& b) { return fields(a) == fields(b); }

/// libnice keeps a foundation in 33 bytes.
void require_usable(const Candidate& candidate) {
  // 32 characters and the closing NUL fill those 33 bytes.
  REQUIRE(is_token(candidate.foundation, 32) && is_token(candidate.address, 255));
}

}  // namespace

void channel_open(Input input) {
  const auto label = parse_channel_open(input);
  if (!label) return;
  REQUIRE(text_of(input).find(*label) != label->npos);
  // A second parse that fails gives an empty optional, which is unequal to the label and so fails
  // too.
  REQUIRE(parse_channel_open(format_channel_open(*label)) == label);
}

void ice_url(Input input) {
  const auto server = parse_ice_url(text_of(input));
  if (!server) return;
  const auto again = parse_ice_url(format_ice_url(*server));
  REQUIRE(again && same_server(*again, *server));
}

void sdp(Input input) {
  // The same bytes are tried as a single candidate and then as a whole description, and neither
  // result affects the other.
  if (const auto trickled = parse_candidate(text_of(input))) require_usable(*trickled);

  const auto description = parse_sdp(text_of(input));
  if (!description) return;
  // Candidates are not among the compared fields, so this is the only check on them.
  std::ranges::for_each(description->candidates, require_usable);
  const auto again = parse_sdp(format_sdp(*description, 1));
  REQUIRE(again && fields(*again) == fields(*description));
}

void signal_message(Input input) {
  const auto message = parse_signal_message(text_of(input));
  if (!message) return;
  // The result is dropped: this only runs the events parser on text that came through the outer
  // one.
  if (message->type == SignalMessage::Type::kEvents) parse_server_events(message->text);

  const std::string text = format_signal_message(*message);
  // A message may come out longer than it was read, and beyond the limit it need not be readable
  // again.
  if (text.size() > SignalMessage::kMaxSize) return;
  const auto again = parse_signal_message(text);
  REQUIRE(again && fields(*again) == fields(*message));
  REQUIRE(std::ranges::equal(again->policy.servers, message->policy.servers, same_server));
}

}  // namespace qavra::fuzz
