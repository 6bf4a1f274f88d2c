#pragma once

#include <chrono>
#include <cstdint>

#include "wire/text.h"

/// The frames of a WebSocket (RFC 6455, section 5), as far as a limit on its messages needs them.
namespace qavra::rtc {

/// Follows the frames that come in on a WebSocket, as they arrive, and finds the first message that would hold more
/// than `max_size` bytes, or more than `kMaxEmptyFragments` empty fragments, once all its fragments are in; and the
/// first ping past `kMaxPings` within `kPingWindow`, since each ping asks for a pong, which waits in memory as long as
/// the peer reads nothing. It reads only the frames' heads and keeps nothing of their payloads.
class MessageMeter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kMaxEmptyFragments = 16;
  static constexpr int kMaxPings = 16;
  static constexpr std::chrono::seconds kPingWindow{10};
  /// The close codes for a stream that was stopped (RFC 6455, section 7.4.1).
  static constexpr std::uint16_t kTooBig = 1009;
  static constexpr std::uint16_t kPolicyViolation = 1008;

  explicit MessageMeter(std::uint64_t max_size) : max_size_(max_size) {}

  /// How many of `bytes`, the next of the stream, which came in at `now`, may go on. A frame's head goes on only whole
  /// and only if its frame keeps within the limits: when `bytes` end inside a head, offer those bytes again with more.
  /// Once past a limit, nothing more goes on.
  std::size_t admit(Bytes bytes, Clock::time_point now);

  /// Why the stream was stopped, or nullptr.
  const char* excess() const { return excess_; }
  /// The code to close a stopped stream with.
  std::uint16_t close_code() const { return close_code_; }

 private:
  struct Head;

  void measure(const Head& head, Clock::time_point now);

  const std::uint64_t max_size_;
  std::uint64_t payload_left_ = 0;
  std::uint64_t message_size_ = 0;
  int empty_fragments_ = 0;
  Clock::time_point ping_window_start_{};
  int pings_ = 0;
  const char* excess_ = nullptr;
  std::uint16_t close_code_ = kTooBig;
};

}  // namespace qavra::rtc
