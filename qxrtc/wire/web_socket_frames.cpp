/*
 * Walks a WebSocket byte stream frame by frame and decides how much of it may pass. Inside a
 * payload, admit only counts bytes down; at a frame boundary it has Head::read decode the head and
 * measure check it against the limits. The counters live across calls, so a frame or a message may
 * be spread over many reads. Once excess_ is set it stays set, and later calls admit nothing.
 */
#include "wire/web_socket_frames.h"

#include <algorithm>
#include <optional>

namespace qavra::rtc {
namespace {

constexpr std::uint8_t kOpcode = 0x0f;
constexpr std::uint8_t kControl = 0x08;
constexpr std::uint8_t kContinuation = 0x00;
constexpr std::uint8_t kPing = 0x09;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::uint8_t kLength = 0x7f;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;
constexpr std::size_t kMaskSize = 4;

}  // namespace

struct MessageMeter::Head {
  std::size_t size;
  std::uint8_t opcode;
  std::uint64_t payload_size;

  /// Nothing while `bytes` hold only a part of it.
  static std::optional<Head> read(Bytes bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const std::uint8_t length = bytes[1] & kLength;
    const std::size_t length_size = length == kLength16 ? 2 : length == kLength64 ? 8 : 0;
    // For example, a second byte of 0xFE means masked with a 16-bit length, so the head takes 2 +
    // 2 + 4 = 8 bytes.
    const std::size_t size = 2 + length_size + ((bytes[1] & kMasked) ? kMaskSize : 0);
    if (bytes.size() < size) return std::nullopt;
    std::uint64_t payload_size = length_size ? 0 : length;
    for (const std::uint8_t byte : bytes.subspan(2, length_size)) payload_size = payload_size << 8 | byte;
    return Head{size, static_cast<std::uint8_t>(bytes[0] & kOpcode), payload_size};
  }
};

std::size_t MessageMeter::admit(Bytes bytes, Clock::time_point now) {
  std::size_t admitted = 0;
  while (!excess_ && admitted < bytes.size()) {
    if (payload_left_ > 0) {
      const std::uint64_t step = std::min<std::uint64_t>(payload_left_, bytes.size() - admitted);
      payload_left_ -= step;
      admitted += step;
      continue;
    }
    const auto head = Head::read(bytes.subspan(admitted));
    if (!head) break;
    measure(*head, now);
    // The refused head is left out of the count, while the bytes before it still go on.
    if (excess_) break;
    admitted += head->size;
    payload_left_ = head->payload_size;
  }
  return admitted;
}

// A control frame may come between the fragments of a message and is no part of it. It holds 125 bytes at most,
// which the connection checks.
void MessageMeter::measure(const Head& head, Clock::time_point now) {
  if (head.opcode == kPing) {
    if (pings_ == 0 || now - ping_window_start_ >= kPingWindow) {
      ping_window_start_ = now;
      pings_ = 0;
    }
    if (++pings_ > kMaxPings) {
      excess_ = "the peer sends too many pings";
      close_code_ = kPolicyViolation;
    }
  }
  if (head.opcode & kControl) return;
  if (head.opcode != kContinuation) {
    message_size_ = 0;
    empty_fragments_ = 0;
  }
  // The subtraction cannot wrap: message_size_ stays within max_size_ until a message is refused,
  // and nothing is measured after that. Adding the sizes first could overflow with a 64-bit
  // length.
  if (head.payload_size > max_size_ - message_size_) {
    excess_ = "a message from the peer is too large";
  } else if (head.payload_size == 0 && ++empty_fragments_ > kMaxEmptyFragments) {
    excess_ = "a message from the peer has too many empty fragments";
  }
  message_size_ += head.payload_size;
}

}  // namespace qavra::rtc
