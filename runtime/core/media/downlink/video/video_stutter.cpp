/*
 * Judges each interval between rendered pictures against the median of recent normal ones, and
 * records the excess of a long one as stutter. Normal intervals feed the baseline, while long ones
 * are held as candidates that replace it once they agree with each other. A boundary closes the
 * current gap when the output, not the stream, holds a picture back.
 */
#include "media/downlink/video/video_stutter.h"

#include <algorithm>
#include <cstdlib>

#include "media/frames.h"

namespace qavra::media {
namespace {

constexpr size_t kBaselineIntervals = 5;
constexpr size_t kFewestBaselineIntervals = 2;
constexpr size_t kGapsOfANewCadence = 3;
constexpr int64_t kGapFactor = 3;

// Takes a copy because sorting would destroy the order of age that the callers rely on. The list
// must not be empty. With an even count the upper middle is taken: 30 and 50 give 50.
int64_t median(std::vector<int64_t> intervals_us) {
  std::ranges::sort(intervals_us);
  return intervals_us[intervals_us.size() / 2];
}

void append_keeping_newest(std::vector<int64_t>& intervals_us, int64_t interval_us, size_t most) {
  if (intervals_us.size() == most) intervals_us.erase(intervals_us.begin());
  intervals_us.push_back(interval_us);
}

/// The part of the time since the last picture that counts as stutter, if any does.
std::optional<DownlinkStutterEvent> gap_until(const DownlinkVideoStutterTracker& tracker, int64_t now_us) {
  if (tracker.baseline_us.size() < kFewestBaselineIntervals) return std::nullopt;
  // With a median of 33 ms, stutter starts 99 ms after the last picture. One that comes after 150
  // ms records 51 ms, not the whole interval.
  const int64_t start_us = tracker.last_render_us + kGapFactor * median(tracker.baseline_us);
  if (start_us >= now_us) return std::nullopt;
  return DownlinkStutterEvent{start_us, now_us};
}

/// False if there is no gap.
bool record_gap(DownlinkVideoStutterTracker& tracker, int64_t now_us, const char* reason) {
  const std::optional<DownlinkStutterEvent> gap = gap_until(tracker, now_us);
  if (!gap) return false;
  // A recorded gap enters the session totals, so those logged below already include it.
  tracker.history.add(*gap);

  const auto ms = [](int64_t us) { return static_cast<ull>(us / kUsPerMs); };
  const DownlinkStutterHistory::Totals& session = tracker.history.session();
  const int64_t baseline_us = median(tracker.baseline_us);
  kVideoMetricsLog.info(
      "[stutter_event] reason=%s session_count=%u duration_ms=%llu total_ms=%llu peak_ms=%llu start_ms=%llu "
      "end_ms=%llu baseline_ms=%llu threshold_ms=%llu interval_ms=%llu",
      reason, session.count, ms(gap->end_us - gap->start_us), ms(session.total_us), ms(session.peak_us),
      ms(gap->start_us), ms(gap->end_us), ms(baseline_us), ms(kGapFactor * baseline_us),
      ms(now_us - tracker.last_render_us));
  return true;
}

bool form_a_cadence(const std::vector<int64_t>& gaps_us) {
  if (gaps_us.size() < kGapsOfANewCadence) return false;
  const int64_t middle_us = median(gaps_us);
  // Gaps of 190, 200 and 215 ms have a middle of 200 and may differ from it by 50, so they agree.
  // The floor of 1 us matters only for tiny medians.
  const int64_t spread_us = std::max<int64_t>(middle_us / 4, 1);
  return std::ranges::all_of(gaps_us, [&](int64_t gap_us) { return std::abs(gap_us - middle_us) <= spread_us; });
}

void note_interval(DownlinkVideoStutterTracker& tracker, int64_t now_us) {
  const int64_t interval_us = now_us - tracker.last_render_us;
  if (record_gap(tracker, now_us, "render_gap")) {
    // A long interval is kept out of the baseline, where it would raise the threshold and hide
    // later stutter. After a drop from 33 to 200 ms, three gaps are recorded, and then 200 ms
    // becomes normal.
    append_keeping_newest(tracker.candidates_us, interval_us, kGapsOfANewCadence);
    if (!form_a_cadence(tracker.candidates_us)) return;
    tracker.baseline_us = tracker.candidates_us;
  } else {
    append_keeping_newest(tracker.baseline_us, interval_us, kBaselineIntervals);
  }
  tracker.candidates_us.clear();
}

}  // namespace

void downlink_video_stutter_tracker_note_render_success(DownlinkVideoStutterTracker& tracker, int64_t now_us) {
  // The first picture has nothing to be measured from, and a time that has not moved on gives no
  // interval.
  if (tracker.history.session_started() && tracker.last_render_us < now_us) note_interval(tracker, now_us);
  tracker.history.start_session(now_us);
  tracker.last_render_us = now_us;
}

void downlink_video_stutter_tracker_note_suppression_boundary(DownlinkVideoStutterTracker& tracker, int64_t now_us) {
  if (!tracker.history.session_started()) return;
  record_gap(tracker, now_us, "suppression_boundary");
  // Repeated boundaries each measure only from the one before, so a long wait for an output does
  // not pile up as one gap.
  tracker.last_render_us = now_us;
  tracker.candidates_us.clear();
}

QavraMediaDownlinkStutterMetricsSnapshot downlink_video_stutter_tracker_snapshot(
    const DownlinkVideoStutterTracker& tracker, int64_t now_us) {
  // A gap still open is passed along without being recorded, so repeated snapshots do not count it
  // twice.
  return tracker.history.snapshot(now_us, gap_until(tracker, now_us).value_or(DownlinkStutterEvent{}));
}

}  // namespace qavra::media
