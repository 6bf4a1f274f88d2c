// The video downlink's clock, throttle and stutter rules, on simulated time.
#include <gmock/gmock.h>

#include "media/downlink/video/render_clock.h"
#include "media/downlink/video/render_coordinator.h"
#include "media/downlink/video/video_stutter.h"

namespace qavra::media {
namespace {

constexpr int64_t kT = 50 * kUsPerSecond;
constexpr int64_t kP = 7 * kUsPerSecond;
constexpr int kNow = 0;

/// The wait in milliseconds, or kNow.
int evaluate(DownlinkClockBinding& clock, int64_t pts_us, int64_t now_us, DownlinkClockSource::Reading source = {},
             uint32_t speed = 1) {
  const auto decision = downlink_clock_evaluate_render(clock, pts_us, 1, now_us, {.speed_factor = speed}, source);
  EXPECT_NE(decision.render_now, decision.wait_ms != 0);
  return static_cast<int>(decision.wait_ms);
}

DownlinkClockBinding following_audio() {
  DownlinkClockBinding clock;
  downlink_clock_follow_audio(clock, nullptr);
  return clock;
}

TEST(RenderClock, ShowsAPictureTwoMillisecondsAfterItsDistanceFromTheAnchor) {
  const struct {
    int64_t pts_us, elapsed_us;
    uint32_t speed;
    int expected;
  } cases[] = {{40'000, 30'000, 1, 5}, {40'000, 37'500, 1, 3},    {40'000, 41'999, 1, 1}, {40'000, 42'000, 1, kNow},
               {40'000, 21'999, 2, 1}, {40'000, 22'000, 2, kNow}, {-kP, 1'999, 1, 1},     {-kP, 2'000, 1, kNow}};
  DownlinkClockBinding clock;
  ASSERT_EQ(evaluate(clock, kP, kT), kNow);
  for (const auto& [pts_us, elapsed_us, speed, expected] : cases) {
    EXPECT_EQ(evaluate(clock, kP + pts_us, kT + elapsed_us, {}, speed), expected) << pts_us << " at " << elapsed_us;
  }
}

TEST(RenderClock, WaitsForTheFirstSoundHoweverLongAndThenKeepsToIt) {
  DownlinkClockBinding clock = following_audio();
  EXPECT_EQ(evaluate(clock, kP, kT), 5);
  EXPECT_EQ(evaluate(clock, kP, 2 * kT, {.drained = true}), 5);
  EXPECT_EQ(evaluate(clock, kP + 2'000, 2 * kT, {kP, true}), kNow);
  EXPECT_EQ(evaluate(clock, kP + 2'001, 2 * kT, {kP, true}), 3);
  EXPECT_EQ(evaluate(clock, kP + 20'000, 2 * kT, {kP, true}), 5);
}

TEST(RenderClock, GoesOnWithoutStalledAudioLosingNoTimeAndFollowsItAgainWhenItIsBack) {
  DownlinkClockBinding clock = following_audio();
  const DownlinkClockSource::Reading stalled{kP - 40'000, true};
  EXPECT_EQ(evaluate(clock, kP, kT, stalled), 5);
  EXPECT_EQ(evaluate(clock, kP, kT + 1'999'999, stalled), 5);
  EXPECT_EQ(evaluate(clock, kP, kT + 2'000'000, stalled), kNow);
  EXPECT_EQ(evaluate(clock, kP + 1'900'000, kT + 2'000'000, stalled), kNow);
  EXPECT_EQ(evaluate(clock, kP + 2'100'000, kT + 2'000'000, stalled), 5);
  EXPECT_EQ(evaluate(clock, kP + 2'100'000, kT + 2'102'000, stalled), kNow);

  EXPECT_EQ(evaluate(clock, kP + 3'000'000, kT + 3'002'000, {10'000, true}), kNow) << "restarted from 0";
  EXPECT_EQ(evaluate(clock, kP + 4'000'000, kT + 4'002'000, {kP + 3'800'000, true}), 5) << "back, behind its buffer";
  EXPECT_EQ(evaluate(clock, kP + 4'000'000, kT + 4'202'000, {kP + 4'000'000, true}), kNow);
}

TEST(RenderClock, WaitsOnlyOnceForAudioWhoseTimesGoRoundInACircle) {
  DownlinkClockBinding clock = following_audio();
  EXPECT_EQ(evaluate(clock, 40'000, kT, {10'000, true}), 5);
  EXPECT_EQ(evaluate(clock, 40'000, kT + 10'000, {20'000, true}), 5);
  EXPECT_EQ(evaluate(clock, 40'000, kT + 2'000'000, {10'000, true}), kNow);
  EXPECT_EQ(evaluate(clock, 80'000, kT + 2'010'000, {20'000, true}), kNow);

  EXPECT_EQ(evaluate(clock, 33'000, kT + 3'000'000, {10'000, true}), 5) << "both have begun anew";
}

TEST(RenderClock, LeavesDrainedAudioAtOnceButNeverAVideoSource) {
  DownlinkClockBinding clock = following_audio();
  const DownlinkClockSource::Reading drained{kP - 40'000, true, true};
  EXPECT_EQ(evaluate(clock, kP, kT, drained), 1);
  EXPECT_EQ(evaluate(clock, kP, kT + 2'000, drained), kNow);
  EXPECT_EQ(evaluate(clock, kP + 40'000, kT + 2'000, drained), 5);

  downlink_clock_follow_video(clock, nullptr, {});
  EXPECT_EQ(evaluate(clock, kP, kT, drained), 5);
  EXPECT_EQ(evaluate(clock, kP, 2 * kT, drained), 5);
}

TEST(RenderCoordinator, ThrottlesFromTheHighMarkDownToTheLowOneAndWhileBlocked) {
  MediaRenderCoordinator coordinator(4, 2, 500'000);
  for (const auto& [depth, expected] : {std::pair{3u, false}, {4, true}, {3, true}, {2, false}, {3, false}}) {
    EXPECT_EQ(coordinator.should_throttle({.ready_depth = depth}), expected) << depth;
  }
  EXPECT_TRUE(coordinator.should_throttle({.output_blocked = true}));
  EXPECT_FALSE(coordinator.should_throttle({.ingress_duration_us = 500'000}));
  EXPECT_TRUE(coordinator.is_overloaded());
}

class VideoStutter : public testing::Test {
 protected:
  void render(int count, int64_t interval_us) {
    while (count-- > 0) downlink_video_stutter_tracker_note_render_success(tracker_, now_us_ += interval_us);
  }
  auto snapshot() const { return downlink_video_stutter_tracker_snapshot(tracker_, now_us_); }

  DownlinkVideoStutterTracker tracker_;
  int64_t now_us_ = kT;
};

TEST_F(VideoStutter, CountsWhatAGapLastsBeyondThreeIntervalsAndLearnsASlowerCadence) {
  render(10, 33'333);
  render(1, 200'000);
  EXPECT_EQ(snapshot().session_stutter_count, 1u);
  EXPECT_EQ(snapshot().session_stutter_total_ms, 100u);
  render(10, 200'000);
  EXPECT_EQ(snapshot().session_stutter_count, 3u);

  now_us_ += kUsPerSecond;
  EXPECT_EQ(snapshot().session_stutter_count, 4u);
  EXPECT_EQ(snapshot().recent_stutter_peak_ms, 400u);
}

TEST_F(VideoStutter, NeedsTwoIntervalsAndDoesNotCountTheWaitForAnOutput) {
  render(2, 10'000);
  render(1, 500'000);
  render(5, 40'000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    downlink_video_stutter_tracker_note_suppression_boundary(tracker_, now_us_ += 5'000);
  }
  render(1, 5'000);
  EXPECT_EQ(snapshot().session_stutter_count, 0u);
}

}  // namespace
}  // namespace qavra::media
