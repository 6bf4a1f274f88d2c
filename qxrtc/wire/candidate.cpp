/*
 * Turns the text of a candidate attribute into a Candidate, or refuses it whole when a needed
 * field is malformed. The first eight fields are read by position; the rest are name and value
 * pairs, which matter for TCP alone.
 */
#include "wire/candidate.h"

#include "wire/text.h"

namespace qavra::rtc {
namespace {

constexpr std::size_t kMaxFoundationLength = 32;
constexpr std::size_t kMaxAddressLength = 255;

enum Field { kFoundation, kComponent, kProtocol, kPriority, kAddress, kPort, kTyp, kType, kFields };

std::optional<Candidate::Type> parse_type(std::string_view name) {
  if (name == "host") return Candidate::Type::kHost;
  if (name == "srflx") return Candidate::Type::kServerReflexive;
  if (name == "prflx") return Candidate::Type::kPeerReflexive;
  if (name == "relay") return Candidate::Type::kRelayed;
  return std::nullopt;
}

// Needs at least kFields fields, which parse_candidate checks first.
std::optional<Candidate::Transport> parse_transport(std::span<const std::string_view> fields) {
  const std::string protocol = to_lower(fields[kProtocol]);
  if (protocol == "udp") return Candidate::Transport::kUdp;
  if (protocol != "tcp") return std::nullopt;
  // Steps by pairs, so a value is never mistaken for a name. With ten fields only the pair at 8
  // and 9 is looked at; a last name without a value is ignored.
  for (std::size_t i = kFields; i + 1 < fields.size(); i += 2) {
    if (fields[i] != "tcptype") continue;
    if (fields[i + 1] == "active") return Candidate::Transport::kTcpActive;
    if (fields[i + 1] == "passive") return Candidate::Transport::kTcpPassive;
    if (fields[i + 1] == "so") return Candidate::Transport::kTcpSimultaneous;
  }
  // A TCP candidate without a known tcptype is refused.
  return std::nullopt;
}

}  // namespace

std::optional<Candidate> parse_candidate(std::string_view text) {
  // The result is ignored because this prefix is optional.
  consume(text, "a=");
  if (!consume(text, "candidate:")) return std::nullopt;
  const auto fields = split(text, ' ');
  // The count is tested first, since all indexing below relies on it.
  if (fields.size() < kFields || fields[kTyp] != "typ") return std::nullopt;

  const auto component = parse_number<std::uint16_t>(fields[kComponent]);
  const auto transport = parse_transport(fields);
  const auto priority = parse_number<std::uint32_t>(fields[kPriority]);
  const auto port = parse_number<std::uint16_t>(fields[kPort]);
  const auto type = parse_type(fields[kType]);
  if (!component || !transport || !priority || !port || !type || !is_token(fields[kFoundation], kMaxFoundationLength) ||
      !is_token(fields[kAddress], kMaxAddressLength)) {
    return std::nullopt;
  }
  return Candidate{.foundation = std::string(fields[kFoundation]),
                   .component = *component,
                   .transport = *transport,
                   .priority = *priority,
                   .address = std::string(fields[kAddress]),
                   .port = *port,
                   .type = *type};
}

}  // namespace qavra::rtc
