/*
 * Adds each frame to the counters of a time window and logs the totals when the window is due.
 */
#include "transport/receive_summary.h"

#include "transport/logs.h"

namespace qavra::transport {

void ReceiveSummary::count(const void* handle, const engine::QAVRAFRAMEINFO& info, std::uint64_t now_ms) {
  std::unique_lock lock(mutex_);
  Counters& counters = window_.at(now_ms);
  counters.packets += 1;
  counters.bytes += info.length;
  const auto summary = window_.take_if_due(now_ms);
  // Logging needs only the summary already taken, so other threads can go on counting meanwhile.
  lock.unlock();

  if (!summary) return;
  kLog.info(
      "[pemo_on_media] summary kind=%s conn=%p packets=%llu bytes=%llu interval_ms=%llu last_stream=%llu "
      "last_media=%llu "
      "last_flags=%llu last_ts=%llu",
      kind_, handle, summary->packets, summary->bytes, ull{summary->elapsed_ms}, ull{info.stream_id}, ull{info.media},
      ull{info.flags}, ull{info.ts});
}

}  // namespace qavra::transport
