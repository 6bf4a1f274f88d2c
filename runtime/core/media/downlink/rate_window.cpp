/*
 * Events are counted into an open window, which becomes a set of rates once it has lasted
 * kMetricsWindowUs. The first event opens the window. No timer runs here: a window ends when an
 * event, or a direct call to publish, finds it old enough. Its start and counts are then replaced
 * together, so the published rates belong to one window.
 */
#include "media/downlink/rate_window.h"

#include <climits>

#include "media/downlink/local_latency.h"

namespace qavra::media {
namespace {

constexpr double kBitsPerKilobit = 1000;

// Publishes before it hands out the counts, so the event that finds a window over is counted in
// the next one.
DownlinkRateWindowState::Counts& counts_at(DownlinkRateWindowState& window, int64_t now_us) {
  if (window.start_us == 0) window.start_us = now_us;
  downlink_rate_window_publish_due(window, now_us);
  return window.active;
}

}  // namespace

void downlink_rate_window_note_input(DownlinkRateWindowState& window, int64_t now_us, uint64_t bytes) {
  DownlinkRateWindowState::Counts& counts = counts_at(window, now_us);
  counts.input_bytes += bytes;
  ++counts.input_packets;
}

void downlink_rate_window_note_decoded(DownlinkRateWindowState& window, int64_t now_us) {
  ++counts_at(window, now_us).decoded;
}

void downlink_rate_window_note_render(DownlinkRateWindowState& window, int64_t now_us) {
  ++counts_at(window, now_us).rendered;
}

// Divides by the time that really passed, since a late call makes the window longer than its
// minimum. So 750,000 bytes in 6 s are 6,000,000 bits, or 1,000 kbps.
void downlink_rate_window_publish_due(DownlinkRateWindowState& window, int64_t now_us) {
  const int64_t duration_us = now_us - window.start_us;
  if (window.start_us == 0 || duration_us < kMetricsWindowUs) return;
  const double seconds = static_cast<double>(duration_us) / kUsPerSecond;
  const auto per_second = [&](uint64_t count) { return static_cast<double>(count) / seconds; };
  const DownlinkRateWindowState::Counts counts = window.active;
  window = {.start_us = now_us,
            .published = {.input_bitrate_kbps = per_second(counts.input_bytes * CHAR_BIT) / kBitsPerKilobit,
                          .input_rate = per_second(counts.input_packets),
                          .decoded_rate = per_second(counts.decoded),
                          .render_rate = per_second(counts.rendered),
                          .duration_ms = static_cast<uint32_t>(duration_us / kUsPerMs),
                          .counts = counts}};
}

}  // namespace qavra::media
