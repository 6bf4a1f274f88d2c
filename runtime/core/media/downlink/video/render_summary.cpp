/*
 * Adds up the calls in one window under a mutex and, when a call finds the window due, takes the
 * totals out and logs them. The thread whose call that is writes the line, so without calls
 * nothing is logged.
 */
#include "media/downlink/video/render_summary.h"

#include <algorithm>
#include <mutex>

#include "foundation/ownership.h"
#include "foundation/summary_window.h"
#include "media/downlink/local_latency.h"

namespace qavra::media {
namespace {

constexpr ull kSlowRenderUs = 5000;

struct RenderCounters {
  ull frames = 0;
  ull errors = 0;
  ull slow = 0;
  ull total_elapsed_us = 0;
  ull max_elapsed_us = 0;
};

struct RenderSummary {
  std::mutex mutex;  // A leaf: guards the window.
  SummaryWindow<RenderCounters> window{kMetricsWindowUs / kUsPerMs};
};

}  // namespace

void record_render_summary(const QavraVideoVout* vout, int64_t pts_us, QavraError error, int64_t start_us,
                           int64_t done_us) {
  // The difference is kept unsigned, so `done_us` must not be earlier than `start_us`.
  const ull elapsed_us = done_us - start_us;
  const uint64_t now_ms = done_us / kUsPerMs;
  auto& [mutex, window] = immortal<RenderSummary>();
  std::unique_lock lock(mutex);
  RenderCounters& counters = window.at(now_ms);
  ++counters.frames;
  counters.errors += error != QAVRA_ERROR_OK;
  // The limit itself is slow: 5000 counts, 4999 does not.
  counters.slow += elapsed_us >= kSlowRenderUs;
  counters.total_elapsed_us += elapsed_us;
  counters.max_elapsed_us = std::max(counters.max_elapsed_us, elapsed_us);
  const auto summary = window.take_if_due(now_ms);
  // The line is written from the local summary after the release, so that other threads need not
  // wait for the logger.
  lock.unlock();

  if (!summary) return;
  kVideoRenderLog.info(
      "[render_submit] summary frames=%llu errors=%llu slow=%llu interval_ms=%llu avg_elapsed_us=%llu "
      "max_elapsed_us=%llu last_elapsed_us=%llu last_frame_pts_us=%lld last_error=%d last_vout=%p",
      summary->frames, summary->errors, summary->slow, ull{summary->elapsed_ms},
      summary->total_elapsed_us / summary->frames, summary->max_elapsed_us, elapsed_us, ll{pts_us}, error, vout);
}

}  // namespace qavra::media
