#pragma once

#include <cstdint>

#include "wire/text.h"

/// The frames of a WebSocket (RFC 6455, section 5), as far as a limit on its messages needs them.
namespace qavra::rtc {

/// Follows the frames that come in on a WebSocket, as they arrive, and finds the first message that would hold more
/// than `max_size` bytes, or more than `kMaxEmptyFragments` empty fragments, once all its fragments are in. It reads
/// only the frames' heads and keeps nothing of their payloads.
class MessageMeter {
 public:
  static constexpr int kMaxEmptyFragments = 16;

  explicit MessageMeter(std::uint64_t max_size) : max_size_(max_size) {}

  /// How many of `bytes`, the next of the stream, may go on. A frame's head goes on only whole and only if its frame
  /// keeps the message within the limits: when `bytes` end inside a head, offer those bytes again with more. Once a
  /// message has gone past the limits, nothing more goes on.
  std::size_t admit(Bytes bytes);

  /// Why the stream was stopped, or nullptr.
  const char* excess() const { return excess_; }

 private:
  struct Head;

  void measure(const Head& head);

  const std::uint64_t max_size_;
  std::uint64_t payload_left_ = 0;
  std::uint64_t message_size_ = 0;
  int empty_fragments_ = 0;
  const char* excess_ = nullptr;
};

}  // namespace qavra::rtc
