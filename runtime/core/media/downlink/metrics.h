#pragma once

#include <string>

#include "foundation/logger.h"
#include "media/downlink/local_latency.h"
#include "media/downlink/rate_window.h"

namespace qavra::media {

/// The metrics that both kinds of downlink keep. The track mutex guards them.
struct DownlinkMetricsState {
  uint64_t pending_undecoded_ms() const;
  /// Includes what is being rendered.
  uint64_t pending_decoded_ms() const;

  /// Counts a packet that will never be rendered.
  void note_undecodable(int64_t now_us);
  /// For stop: forgets the backlog and the open windows, and keeps what was published.
  void clear_active_window();

  bool shows_activity() const;
  /// True once every 5 s, when the periodic lines are to be written.
  bool take_periodic_log_turn(int64_t now_us);

  int64_t pending_undecoded_us = 0;
  int64_t pending_decoded_us = 0;
  int64_t in_flight_us = 0;  // What is left of the block or picture that is being rendered.
  int64_t last_log_us = 0;
  DownlinkRateWindowState rate;
  DownlinkLocalLatencyWindowState latency;
};

/// Writes nothing until a window with samples has been published.
void log_periodic_latency_stats(const Logger& log, const void* downlink, const char* media_kind,
                                const QavraMediaDownlinkLocalLatencyMetricsSnapshot& latency);

/// The fields with which each kind's "[periodic]" line ends.
std::string periodic_backlog_and_stutter_fields(const DownlinkMetricsState& metrics,
                                                const QavraMediaDownlinkStutterMetricsSnapshot& stutter);

}  // namespace qavra::media
