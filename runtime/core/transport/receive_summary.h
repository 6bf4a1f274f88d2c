#pragma once

#include <mutex>

#include "engine/engine.h"
#include "foundation/logger.h"
#include "foundation/summary_window.h"

namespace qavra::transport {

/// Logs, every five seconds, how much of one kind of frame has arrived over all connections.
class ReceiveSummary {
 public:
  constexpr explicit ReceiveSummary(const char* kind) : kind_(kind) {}

  const char* kind() const { return kind_; }
  void count(const void* handle, const engine::QAVRAFRAMEINFO& info, std::uint64_t now_ms);

 private:
  struct Counters {
    ull packets;
    ull bytes;
  };

  const char* kind_;
  std::mutex mutex_;  // Guards window_.
  SummaryWindow<Counters> window_{5000};
};

}  // namespace qavra::transport
