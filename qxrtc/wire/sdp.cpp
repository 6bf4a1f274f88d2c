/*
 * Reads and writes session descriptions with a single data channel section. parse_sdp walks the
 * lines, hands "m=" to read_media and "a=" to read_attribute, which fill one Description, and
 * checks at the end that it is complete. Both the current form and the older "DTLS/SCTP" form are
 * understood, and format_sdp writes whichever legacy_sctpmap selects.
 */
#include "wire/sdp.h"

#include <qxrtc/qxrtc.h>

#include "wire/channel_open.h"
#include "wire/text.h"

namespace qavra::rtc {
namespace {

constexpr std::size_t kMaxCredentialLength = 256;
constexpr std::size_t kMaxMidLength = 32;

// 0 marks an algorithm that is not accepted, such as "sha-1".
std::size_t digest_size(std::string_view algorithm) {
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  return 0;
}

std::optional<Fingerprint> parse_fingerprint(std::string_view value) {
  const auto fields = split(value, ' ');
  if (fields.size() != 2) return std::nullopt;
  Fingerprint fingerprint{to_lower(fields[0]), {}};
  for (const std::string_view pair : split(fields[1], ':')) {
    std::uint8_t byte = 0;
    const char* end = pair.data() + pair.size();
    // Both tests are needed: the size refuses "A", and the end pointer refuses "0x", where parsing
    // stops after the first digit.
    if (pair.size() != 2 || std::from_chars(pair.data(), end, byte, 16).ptr != end) {
      return std::nullopt;
    }
    fingerprint.digest.push_back(byte);
  }
  const std::size_t size = digest_size(fingerprint.algorithm);
  // The digest must have exactly the length of its algorithm, so "sha-256" needs 32 pairs.
  if (size == 0 || fingerprint.digest.size() != size) return std::nullopt;
  return fingerprint;
}

std::string format_fingerprint(const Fingerprint& fingerprint) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string text = fingerprint.algorithm;
  char separator = ' ';
  for (const std::uint8_t byte : fingerprint.digest) {
    // The first byte follows a space and the others a colon: 0xAB and 0x01 after "sha-256" give
    // "sha-256 AB:01".
    text += {separator, kDigits[byte >> 4], kDigits[byte & 0xf]};
    separator = ':';
  }
  return text;
}

const char* setup_name(Description::Setup setup) {
  if (setup == Description::Setup::kEither) return "actpass";
  return setup == Description::Setup::kActive ? "active" : "passive";
}

bool read_setup(std::string_view value, Description& description) {
  using enum Description::Setup;
  // Compares with the names that format_sdp writes, so reading and writing cannot drift apart. Any
  // other value, such as "holdconn", refuses the description.
  for (const auto setup : {kActive, kPassive, kEither}) {
    if (value != setup_name(setup)) continue;
    description.setup = setup;
    return true;
  }
  return false;
}

bool read_sctp_port(std::string_view value, Description& description) {
  // 0 doubles as the mark of an unreadable port, since it is not a usable one either.
  description.sctp_port = parse_number<std::uint16_t>(value).value_or(0);
  return description.sctp_port != 0;
}

// 0 stands for any size, which is then ours: a message above it could not be sent anyway. A size that is not a number
// tells nothing, and so changes nothing: the peer is held to what it would take without the attribute.
void read_max_message_size(std::string_view value, Description& description) {
  // Read as 64 bits, so that a size far above ours is still a number and gets capped instead of
  // ignored.
  const auto size = parse_number<std::uint64_t>(value);
  if (!size) return;
  constexpr std::uint64_t kOurs = WEBRTC_MAX_MESSAGE_SIZE;
  description.max_message_size = *size == 0 || *size > kOurs ? kOurs : *size;
}

bool read_media(std::string_view value, Description& description) {
  const auto fields = split(value, ' ');
  if (fields.size() != 4 || fields[0] != "application") return false;
  // The fourth field depends on the form: "application 9 DTLS/SCTP 5000" ends in the SCTP port,
  // while "application 9 UDP/DTLS/SCTP webrtc-datachannel" leaves the port to an sctp-port
  // attribute.
  description.legacy_sctpmap = fields[2] == "DTLS/SCTP";
  if (description.legacy_sctpmap) return read_sctp_port(fields[3], description);
  // The leading slash requires a transport before it, such as UDP or TCP.
  return fields[2].ends_with("/DTLS/SCTP") && fields[3] == "webrtc-datachannel";
}

// Media-level attributes come last, so they override those of the session.
bool read_attribute(std::string_view line, Description& description) {
  // Only a bad setup or sctp-port fails at once. Credentials and mid are stored as they come and
  // checked by parse_sdp when all lines are read.
  if (consume(line, "setup:")) return read_setup(line, description);
  if (consume(line, "sctp-port:")) return read_sctp_port(line, description);
  if (consume(line, "mid:")) {
    description.mid = line;
  } else if (consume(line, "ice-ufrag:")) {
    description.ice.ufrag = line;
  } else if (consume(line, "ice-pwd:")) {
    description.ice.password = line;
  } else if (consume(line, "max-message-size:")) {
    read_max_message_size(line, description);
  } else if (consume(line, "fingerprint:")) {
    // An unusable fingerprint is skipped and does not erase a good one; of several good ones the
    // last wins.
    if (auto fingerprint = parse_fingerprint(line)) description.fingerprint = *fingerprint;
  } else if (auto candidate = parse_candidate(line)) {
    description.candidates.push_back(std::move(*candidate));
  }
  return true;
}

}  // namespace

std::optional<Description> parse_sdp(std::string_view text) {
  if (!text.starts_with("v=0")) return std::nullopt;
  Description description;
  int media_sections = 0;
  for (std::string_view line : split(text, '\n')) {
    // Lines may end in CRLF or in a bare LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (consume(line, "m=")) {
      ++media_sections;
      if (!read_media(line, description)) return std::nullopt;
    } else if (consume(line, "a=") && !read_attribute(line, description)) {
      return std::nullopt;
    }
  }
  // A description without a mid keeps the default "0" and can still pass. The fingerprint has no
  // default, so an empty digest means that no usable one was seen.
  const bool complete = media_sections == 1 && is_token(description.mid, kMaxMidLength) &&
                        is_token(description.ice.ufrag, kMaxCredentialLength) &&
                        is_token(description.ice.password, kMaxCredentialLength) &&
                        !description.fingerprint.digest.empty();
  if (!complete) return std::nullopt;
  return description;
}

std::string format_sdp(const Description& description, std::uint64_t session_id) {
  const std::string port = std::to_string(description.sctp_port);
  const bool legacy = description.legacy_sctpmap;
  // The order matters: everything after "m=" belongs to the media section, so the BUNDLE group, a
  // session attribute, has to come before it. The port 9 and the zero address are placeholders, as
  // the real ones come with the candidates.
  const std::string lines[] = {
      "v=0",
      "o=- " + std::to_string(session_id) + " 0 IN IP4 0.0.0.0",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE " + description.mid,
      "m=application 9 " + (legacy ? "DTLS/SCTP " + port : "UDP/DTLS/SCTP webrtc-datachannel"),
      "c=IN IP4 0.0.0.0",
      "a=mid:" + description.mid,
      "a=ice-ufrag:" + description.ice.ufrag,
      "a=ice-pwd:" + description.ice.password,
      "a=ice-options:trickle",
      "a=fingerprint:" + format_fingerprint(description.fingerprint),
      std::string("a=setup:") + setup_name(description.setup),
      legacy ? "a=sctpmap:" + port + " webrtc-datachannel " + std::to_string(kStreamCount) : "a=sctp-port:" + port,
      "a=max-message-size:" + std::to_string(WEBRTC_MAX_MESSAGE_SIZE),
  };
  std::string sdp;
  for (const std::string& line : lines) sdp += line + "\r\n";
  return sdp;
}

}  // namespace qavra::rtc
