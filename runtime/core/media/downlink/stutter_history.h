#pragma once

#include <qavra/downlink.h>

#include <cstdint>
#include <deque>
#include <optional>

namespace qavra::media {

/// A stretch of monotonic time, in microseconds, in which there was nothing to play.
struct DownlinkStutterEvent {
  int64_t start_us = 0;
  int64_t end_us = 0;
};

/// The stutters of one session. Audio and video each have their own idea of what a stutter is, and keep them here. The
/// track mutex guards it.
class DownlinkStutterHistory {
 public:
  struct Totals {
    int64_t total_us = 0;
    uint32_t count = 0;
    int64_t peak_us = 0;

    void add(const DownlinkStutterEvent& event);
  };

  /// Does nothing once the session has started.
  void start_session(int64_t now_us);
  bool session_started() const { return session_start_us_.has_value(); }

  /// An empty event counts for nothing, here and in a snapshot.
  void add(const DownlinkStutterEvent& event);
  const Totals& session() const { return session_; }

  /// Counts `ongoing` as if it had been added.
  QavraMediaDownlinkStutterMetricsSnapshot snapshot(int64_t now_us, const DownlinkStutterEvent& ongoing) const;

 private:
  std::optional<int64_t> session_start_us_;
  Totals session_;
  std::deque<DownlinkStutterEvent> recent_;
};

}  // namespace qavra::media
