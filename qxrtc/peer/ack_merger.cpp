#include "peer/ack_merger.h"

#include <utility>

namespace qavra::rtc {
namespace {

// RFC 9260, sections 3.1 and 3.3.4.
constexpr std::size_t kCommonHeaderSize = 12;
constexpr std::uint8_t kAckChunkType = 3;
constexpr std::size_t kPlainAckChunkSize = 16;

bool is_plain_ack(Bytes packet) {
  return packet.size() == kCommonHeaderSize + kPlainAckChunkSize && packet[kCommonHeaderSize] == kAckChunkType;
}

}  // namespace

void AckMerger::pass(Bytes packet) {
  if (!is_plain_ack(packet)) {
    flush();
    return send_(packet);
  }
  held_.assign(packet.begin(), packet.end());
  if (++merged_ == kMostMerged) flush();
}

void AckMerger::flush() {
  if (std::exchange(merged_, 0) > 0) send_(held_);
}

}  // namespace qavra::rtc
