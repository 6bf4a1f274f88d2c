#pragma once

#include <atomic>
#include <span>
#include <thread>

#include "support/process.h"

namespace qavra::test {

/// A second network namespace, joined to this one by a link with 40 ms of round trip that loses one packet in a
/// hundred each way. Make it only after rerun_without_network().
///
/// The link is two TUN devices with threads between them, which needs no queueing discipline of the kernel's.
class BadLink {
 public:
  static constexpr char kNearAddress[] = "192.0.2.1";
  static constexpr char kFarAddress[] = "192.0.2.2";
  static constexpr char kServerAddress[] = "192.0.2.3";  ///< Also at the near end.

  BadLink();
  ~BadLink();

  /// What to put before a command to run it at the far end.
  Command far_end() const;

  void set_blackout(bool on) { blackout_ = on; }
  /// From now on the far end can reach only the server's address.
  void block_direct_path() { direct_path_blocked_ = true; }

  long packets_lost() const { return packets_lost_; }

 private:
  void carry(std::stop_token stop, int from, int to);
  bool is_blocked(std::span<const std::uint8_t> packet) const;

  Process far_namespace_;
  const int near_device_;
  const int far_device_;
  std::atomic<bool> blackout_ = false;
  std::atomic<bool> direct_path_blocked_ = false;
  std::atomic<long> packets_lost_ = 0;
  std::vector<std::jthread> directions_;
};

}  // namespace qavra::test
