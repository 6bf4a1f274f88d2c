/// Counts what enters and leaves a downlink, and publishes the rates of each complete window of at least 5 s. The track
/// mutex guards it. Times are monotonic microseconds.
#pragma once

#include <cstdint>

namespace qavra::media {

struct DownlinkRateWindowState {
  struct Counts {
    uint64_t input_bytes = 0;
    uint64_t input_packets = 0;
    uint64_t decoded = 0;
    uint64_t rendered = 0;
  };
  struct Published {
    double input_bitrate_kbps = 0;
    double input_rate = 0;
    double decoded_rate = 0;
    double render_rate = 0;
    uint32_t duration_ms = 0;
    Counts counts;
  };

  int64_t start_us = 0;  // 0 until the first event opens a window.
  Counts active;
  Published published;
};

void downlink_rate_window_note_input(DownlinkRateWindowState& window, int64_t now_us, uint64_t bytes);
void downlink_rate_window_note_decoded(DownlinkRateWindowState& window, int64_t now_us);
void downlink_rate_window_note_render(DownlinkRateWindowState& window, int64_t now_us);
void downlink_rate_window_publish_due(DownlinkRateWindowState& window, int64_t now_us);

inline void downlink_rate_window_clear_active(DownlinkRateWindowState& window) {
  window = {.published = window.published};
}

}  // namespace qavra::media
