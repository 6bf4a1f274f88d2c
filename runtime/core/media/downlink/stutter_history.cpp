/*
 * Finished stutters are kept twice: as running totals for the whole session, and as a short list
 * from which the last 10 s are worked out anew for each snapshot. Dropping old events from the
 * list therefore leaves the session's totals as they are. A snapshot also counts the stutter still
 * under way, without storing it. Until start_session() has been called, a snapshot is empty,
 * though added events are already counted.
 */
#include "media/downlink/stutter_history.h"

#include <algorithm>

#include "media/frames.h"

namespace qavra::media {
namespace {

constexpr int64_t kRecentWindowUs = 10 * kUsPerSecond;
constexpr size_t kMaxRecentEvents = 64;

uint64_t to_ms(int64_t duration_us) { return static_cast<uint64_t>(duration_us / kUsPerMs); }

double ratio(int64_t part_us, int64_t whole_us) {
  return whole_us == 0 ? 0 : static_cast<double>(part_us) / static_cast<double>(whole_us);
}

}  // namespace

// Ignores a duration of zero or less, on which snapshot() relies for events that its clipping
// turns inside out.
void DownlinkStutterHistory::Totals::add(const DownlinkStutterEvent& event) {
  const int64_t duration_us = event.end_us - event.start_us;
  if (duration_us <= 0) return;
  total_us += duration_us;
  ++count;
  peak_us = std::max(peak_us, duration_us);
}

void DownlinkStutterHistory::start_session(int64_t now_us) {
  if (!session_start_us_) session_start_us_ = now_us;
}

void DownlinkStutterHistory::add(const DownlinkStutterEvent& event) {
  if (event.start_us >= event.end_us) return;
  session_.add(event);
  recent_.push_back(event);
  // The event just added ends the loop at the latest, as it can't be older than its own end less
  // the window. So the list is not empty when front() is read.
  while (recent_.size() > kMaxRecentEvents || recent_.front().end_us < event.end_us - kRecentWindowUs) {
    recent_.pop_front();
  }
}

QavraMediaDownlinkStutterMetricsSnapshot DownlinkStutterHistory::snapshot(int64_t now_us,
                                                                          const DownlinkStutterEvent& ongoing) const {
  if (!session_start_us_ || now_us < *session_start_us_) return {};
  const int64_t session_us = now_us - *session_start_us_;
  // Works on a copy, so that an ongoing stutter is not counted again by the next snapshot.
  Totals session = session_;
  session.add(ongoing);

  const int64_t window_us = std::min(session_us, kRecentWindowUs);
  Totals recent;
  const auto add_recent_part = [&](const DownlinkStutterEvent& event) {
    // Keeps the part of an event within the last 10 s. At 30 s, a stutter from 18 s to 21 s counts
    // as 20 s to 21 s, which is 1 s. One that ended at 19 s becomes 20 s to 19 s, and add() drops
    // it.
    recent.add({std::max(event.start_us, now_us - kRecentWindowUs), std::min(event.end_us, now_us)});
  };
  std::ranges::for_each(recent_, add_recent_part);
  add_recent_part(ongoing);

  return {.session_started = 1,
          .session_duration_ms = to_ms(session_us),
          .session_stutter_total_ms = to_ms(session.total_us),
          .session_stutter_count = session.count,
          .session_stutter_peak_ms = to_ms(session.peak_us),
          .session_stutter_ratio = ratio(session.total_us, session_us),
          .recent_window_ms = static_cast<uint32_t>(to_ms(window_us)),
          .recent_stutter_total_ms = to_ms(recent.total_us),
          .recent_stutter_count = recent.count,
          .recent_stutter_peak_ms = to_ms(recent.peak_us),
          .recent_stutter_ratio = ratio(recent.total_us, window_us)};
}

}  // namespace qavra::media
