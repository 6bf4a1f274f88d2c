#pragma once

#include <functional>
#include <vector>

#include "wire/text.h"

namespace qavra::rtc {

/// Passes SCTP packets on, but of the acknowledgements for data that arrived in one batch only the latest, which says
/// all that the others do. A busy receiver thereby saves both ends a third of their packets. Reports of gaps or
/// duplicates are never held: loss recovery counts them. Loop thread only.
class AckMerger {
 public:
  static constexpr int kMostMerged = 4;
  /// SCTP acknowledges every second packet.
  static constexpr int kMostPacketsPerAck = 2 * kMostMerged;

  explicit AckMerger(std::function<void(Bytes packet)> send) : send_(std::move(send)) {}

  void pass(Bytes packet);
  /// Ends the batch.
  void flush();

 private:
  std::function<void(Bytes)> send_;
  std::vector<std::uint8_t> held_;
  int merged_ = 0;
};

}  // namespace qavra::rtc
