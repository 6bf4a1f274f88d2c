// The video downlink's clock, throttle and stutter rules, on simulated time.
#include <gmock/gmock.h>

#include <deque>
#include <map>
#include <ranges>

#include "media/downlink/video/render_clock.h"
#include "media/downlink/video/render_coordinator.h"
#include "media/downlink/video/video_stutter.h"

namespace qavra::media {
namespace {

constexpr int64_t kT = 50 * kUsPerSecond;
constexpr int64_t kP = 7 * kUsPerSecond;
constexpr int kNow = 0;

/// The wait in milliseconds, or kNow. The picture became ready when it is first asked about.
int evaluate(DownlinkClockBinding& clock, int64_t pts_us, int64_t now_us, DownlinkClockSource::Reading source = {},
             uint32_t speed = 1) {
  const auto decision =
      downlink_clock_evaluate_render(clock, pts_us, 0, now_us, 1, now_us, {.speed_factor = speed}, source);
  EXPECT_NE(decision.render_now, decision.wait_ms != 0);
  return static_cast<int>(decision.wait_ms);
}

DownlinkClockBinding following_audio() {
  DownlinkClockBinding clock;
  downlink_clock_follow_audio(clock, nullptr);
  return clock;
}

/// Shows pictures on simulated time as the render thread does: each is asked about from when it is ready, or from when
/// the one before it was shown, and again after every wait.
class SelfTimed : public testing::Test {
 protected:
  /// When the picture is shown.
  int64_t show(int64_t pts_us, int64_t ready_us, uint32_t speed = 1) {
    now_us_ = std::max(now_us_, ready_us);
    for (;;) {
      const auto decision =
          downlink_clock_evaluate_render(clock_, pts_us, 0, ready_us, 1, now_us_, {.speed_factor = speed}, {});
      if (decision.render_now) return now_us_;
      now_us_ += decision.wait_ms * kUsPerMs;
    }
  }

  /// Pictures every `interval_us` from `first_pts_us`, each ready `late_us` after its time on the sender's clock, in
  /// groups of `burst` that come together. Gives the intervals between the times they were shown, and the last delay.
  std::vector<int64_t> play(int count, int64_t first_pts_us, int64_t sent_us, int64_t late_us = 0, int burst = 1) {
    std::vector<int64_t> intervals;
    for (int i = 0; i < count; ++i) {
      const int64_t last_of_burst_us = (i / burst * burst + burst - 1) * frame_us_;
      const int64_t ready_us = sent_us + last_of_burst_us + late_us;
      const int64_t shown_us = show(first_pts_us + i * frame_us_, ready_us);
      if (shown_us_ != 0) intervals.push_back(shown_us - shown_us_);
      shown_us_ = shown_us;
      delay_us_ = shown_us - (sent_us + i * frame_us_);
    }
    return intervals;
  }

  int64_t frame_us_ = 40'000;
  DownlinkClockBinding clock_;
  int64_t now_us_ = 0;
  int64_t shown_us_ = 0;
  int64_t delay_us_ = 0;  // Of the last picture, from its time on the sender's clock.
};

TEST(RenderClock, ShowsAPictureTwoMillisecondsAfterItsDistanceFromTheAnchor) {
  const struct {
    int64_t pts_us, elapsed_us;
    uint32_t speed;
    int expected;
  } cases[] = {{40'000, 30'000, 1, 5}, {40'000, 37'500, 1, 3},    {40'000, 41'999, 1, 1}, {40'000, 42'000, 1, kNow},
               {40'000, 21'999, 2, 1}, {40'000, 22'000, 2, kNow}, {-kP, 0, 1, kNow}};
  for (const auto& [pts_us, elapsed_us, speed, expected] : cases) {
    DownlinkClockBinding clock;
    ASSERT_EQ(evaluate(clock, kP, kT, {}, speed), kNow);
    EXPECT_EQ(evaluate(clock, kP + pts_us, kT + elapsed_us, {}, speed), expected) << pts_us << " at " << elapsed_us;
  }
}

TEST_F(SelfTimed, AnchorsAnewWhereTheTimesJumpAndKeepsThePaceAndTheDelay) {
  constexpr int64_t kWrap = (int64_t{1} << 32) * kUsPerMs;
  const struct {
    const char* name;
    int64_t first_pts_us, jump_us;
  } cases[] = {{"+5 s", kP, 5 * kUsPerSecond}, {"+60 s", kP, 60 * kUsPerSecond},
               {"+300 ms", kP, 300'000},       {"-5 s", kP, -5 * kUsPerSecond},
               {"-100 ms", kP, -100'000},      {"wrap", kWrap - 2 * kUsPerSecond, -kWrap}};
  for (const auto& [name, first_pts_us, jump_us] : cases) {
    SCOPED_TRACE(name);
    clock_ = {};
    now_us_ = shown_us_ = 0;
    play(50, first_pts_us, kT);
    const int64_t delay_before_us = delay_us_;
    const auto intervals = play(100, first_pts_us + 50 * frame_us_ + jump_us, kT + 50 * frame_us_);
    EXPECT_THAT(intervals, testing::Each(testing::AllOf(testing::Ge(38'000), testing::Le(42'000))));
    EXPECT_NEAR(delay_us_, delay_before_us, 1000);
  }
}

TEST_F(SelfTimed, GivesBackTheDelayOfALateStartEvenly) {
  now_us_ = kT + 200'000;  // The first picture is asked about late, as when the vout comes late.
  const auto intervals = play(250, kP, kT);
  EXPECT_THAT(intervals, testing::Each(testing::AllOf(testing::Ge(36'000), testing::Le(42'000))));
  EXPECT_LE(delay_us_, 3000);
}

TEST_F(SelfTimed, PacesPicturesThatComeInBurstsAsSoonAsTheLatestAllows) {
  play(75, kP, kT, 0, 3);
  const auto intervals = play(75, kP + 75 * frame_us_, kT + 75 * frame_us_, 0, 3);
  EXPECT_THAT(intervals, testing::Each(testing::AllOf(testing::Ge(36'000), testing::Le(44'000))));
  EXPECT_GE(delay_us_, 76'000) << "the first of each burst comes 80 ms after its time, and may be shown 4 ms late";
  EXPECT_LE(delay_us_, 83'000);
}

TEST_F(SelfTimed, PacesASlowStreamThatComesInBurstsWithoutTakingItsIntervalsForJumps) {
  frame_us_ = 500'000;
  play(10, kP, kT, 0, 2);
  const auto intervals = play(10, kP + 10 * frame_us_, kT + 10 * frame_us_, 0, 2);
  EXPECT_THAT(intervals, testing::Each(testing::AllOf(testing::Ge(496'000), testing::Le(504'000))));
}

TEST_F(SelfTimed, ShowsWhatAStallHeldBackAtOnceAndKeepsItsDelayAlsoWhereTheTimesJumpAcrossIt) {
  for (const int64_t jump_us : {int64_t{0}, 5 * kUsPerSecond, -3 * kUsPerSecond}) {
    SCOPED_TRACE(jump_us);
    clock_ = {};
    now_us_ = shown_us_ = 0;
    play(50, kP, kT);
    const int64_t delay_before_us = delay_us_;
    const auto burst = play(25, kP + 50 * frame_us_ + jump_us, kT + 50 * frame_us_, 0, 25);
    EXPECT_LE(*std::ranges::max_element(burst), 1'010'000);
    EXPECT_LE(burst.back(), 3000);
    const auto intervals = play(100, kP + 75 * frame_us_ + jump_us, kT + 75 * frame_us_);
    EXPECT_THAT(intervals, testing::Each(testing::AllOf(testing::Ge(38'000), testing::Le(42'000))));
    EXPECT_NEAR(delay_us_, delay_before_us, 1000);
  }
}

TEST_F(SelfTimed, ASpeedUpShortensWhatLiesAheadButReleasesNothingThatIsNotDue) {
  std::vector<int64_t> shown;
  for (int i = 0; i < 8; ++i) shown.push_back(show(kP + i * frame_us_, kT, i >= 2 && i < 6 ? 2 : 1));
  std::vector<int64_t> intervals;
  std::ranges::transform(shown | std::views::drop(1), shown, std::back_inserter(intervals), std::minus());
  EXPECT_THAT(intervals,
              testing::ElementsAre(testing::Ge(40'000), testing::AllOf(testing::Ge(20'000), testing::Le(22'000)),
                                   testing::AllOf(testing::Ge(20'000), testing::Le(22'000)),
                                   testing::AllOf(testing::Ge(20'000), testing::Le(22'000)),
                                   testing::AllOf(testing::Ge(20'000), testing::Le(22'000)),
                                   testing::AllOf(testing::Ge(38'000), testing::Le(42'000)),
                                   testing::AllOf(testing::Ge(38'000), testing::Le(42'000))));
}

TEST(RenderClock, WaitsAsLongAsTheHoldForAudioThatHasNotPlayedAndFollowsItOnceItDoes) {
  DownlinkClockBinding clock = following_audio();
  EXPECT_EQ(evaluate(clock, kP, kT), 5);
  EXPECT_EQ(evaluate(clock, kP, kT + 1'999'999), 5);
  EXPECT_EQ(evaluate(clock, kP, kT + 2'000'000), kNow);
  EXPECT_EQ(evaluate(clock, kP + 2'040'000, kT + 2'000'000), 5) << "its own time, from where the wait began";
  EXPECT_EQ(evaluate(clock, kP + 2'040'000, kT + 2'042'000), kNow);

  const DownlinkClockSource::Reading playing{kP + 1'000'000, true};
  EXPECT_EQ(evaluate(clock, kP + 2'080'000, kT + 2'060'000, playing), 5) << "within reach: 1.08 s apart";
  EXPECT_EQ(evaluate(clock, kP + 2'080'000, kT + 2'084'000, playing), 5) << "waits for the sound";
  EXPECT_EQ(evaluate(clock, kP + 2'080'000, kT + 2'090'000, {kP + 2'080'000, true}), kNow);
}

TEST(RenderClock, TakesTimesBelowZeroForTimes) {
  DownlinkClockBinding clock = following_audio();
  EXPECT_EQ(evaluate(clock, -2'998'000, kT, {-3'000'000, true}), kNow);
  EXPECT_EQ(evaluate(clock, -2'960'000, kT, {-3'000'000, true}), 5);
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

  // It played on after a pause of 3.84 s, in which some of it was lost.
  const DownlinkClockSource::Reading back{kP + 3'800'000, true};
  EXPECT_EQ(evaluate(clock, kP + 4'000'000, kT + 4'002'000, back), 5) << "back, behind its buffer";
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

/// A call on simulated time, in steps of a millisecond. The sender makes a block of sound every 20 ms and a picture
/// every 40 ms, and sends each at once unless told otherwise; the receiver plays the sound once 60 ms of it are in
/// hand, faster while it holds more than 300 ms, and shows each picture when its clock says so.
class SimulatedCall {
 public:
  static constexpr int64_t kNever = INT64_MAX;
  static constexpr int64_t kPictureUs = 40'000;

  struct Sender {
    int64_t sound_late_us = 0;  // How much later than its time on the pictures' clock the sound is made.
    int64_t picture_jump_at_us = kNever;
    int64_t picture_jump_us = 0;
    int64_t sound_jump_at_us = kNever;
    int64_t sound_jump_us = 0;
    int64_t sound_gap_at_us = kNever;  // The sound made from then on, for the gap, is held and then sent at once,
    int64_t sound_gap_us = 0;          // or never sent if it is lost.
    bool sound_lost = false;
    bool pictures_held = false;  // The pictures made in the gap are held with the sound.
    int64_t sound_packet_us = 20'000;
    int64_t picture_delay_us = 0;        // How much longer than the sound the pictures take to come.
    int64_t sound_buffer_us = 60'000;    // What the receiver holds of the sound before it plays.
    int64_t picture_gap_at_us = kNever;  // The pictures of the gap are never made, as when a camera pauses.
    int64_t picture_gap_us = 0;
    int64_t sound_delay_us = 0;          // How long the sound takes to come,
    int64_t path_change_at_us = kNever;  // and by how much each medium's path is quicker from then on.
    int64_t picture_path_quicker_us = 0;
    int64_t sound_path_quicker_us = 0;
    int64_t one_picture_a_second_until_us = 0;  // As a screen that changes seldom, then often.
    int64_t pictures_ahead_us = 0;              // Submitted this long before their time;
    int64_t picture_burst_us = 0;               // those due in each such while go together, at its end.
    int64_t sender_fast_ppm = 0;                // Of the sender's clock, on which the times of both are.
    int64_t call_us = 10 * kUsPerSecond;
  };

  struct Block {
    int64_t made_us;
    int64_t pts_us;
    int64_t arrives_us = made_us;
  };

  void run(const Sender& sender) {
    sound_us_ = sender.sound_packet_us;
    sound_late_us_ = sender.sound_late_us;
    sound_buffer_us_ = sender.sound_buffer_us;
    call_us_ = sender.call_us;
    for (int64_t now_us = 0; now_us < call_us_; now_us += kUsPerMs) {
      send(sender, now_us);
      play_sound(now_us);
      show_pictures(now_us);
    }
  }

  static int64_t jumped(int64_t made_us, int64_t at_us, int64_t by_us) { return made_us >= at_us ? by_us : 0; }

  static int64_t on_sender_clock(const Sender& sender, int64_t pts_us) {
    return pts_us + pts_us * sender.sender_fast_ppm / 1'000'000;
  }

  static bool within(int64_t now_us, int64_t at_us, int64_t length_us) {
    return now_us >= at_us && now_us < at_us + length_us;
  }

  /// When a frame sent now comes, on a path that takes `delay_us`: no sooner than the one before on it.
  static int64_t arrival(int64_t now_us, int64_t delay_us, int64_t& last_us) {
    return last_us = std::max(last_us, now_us + delay_us);
  }

  void send(const Sender& sender, int64_t now_us) {
    const bool gap = within(now_us, sender.sound_gap_at_us, sender.sound_gap_us);
    const int64_t changed = now_us >= sender.path_change_at_us;
    // The sound begins with the sound of the first picture's time.
    if (now_us % sound_us_ == 0 && now_us >= sender.sound_late_us && !(gap && sender.sound_lost)) {
      const int64_t pts_us =
          now_us - sender.sound_late_us + jumped(now_us, sender.sound_jump_at_us, sender.sound_jump_us);
      held_.push_back({now_us, on_sender_clock(sender, pts_us)});
    }
    if (!gap) {
      for (Block& block : held_) {
        block.arrives_us =
            arrival(now_us, sender.sound_delay_us - changed * sender.sound_path_quicker_us, sound_arrived_us_);
        on_the_way_.push_back(block);
      }
      held_.clear();
    }
    for (; !on_the_way_.empty() && on_the_way_.front().arrives_us <= now_us; on_the_way_.pop_front()) {
      audio_clock_.note_received(on_the_way_.front().pts_us, kT + now_us);
      sound_.push_back(on_the_way_.front());
    }
    const int64_t made_us = now_us + sender.pictures_ahead_us;
    const int64_t interval_us = made_us < sender.one_picture_a_second_until_us ? kUsPerSecond : kPictureUs;
    if (made_us % interval_us == 0 && !within(made_us, sender.picture_gap_at_us, sender.picture_gap_us)) {
      const int64_t pts_us = made_us + jumped(made_us, sender.picture_jump_at_us, sender.picture_jump_us);
      int64_t sent_us = gap && sender.pictures_held ? sender.sound_gap_at_us + sender.sound_gap_us : now_us;
      if (const int64_t burst_us = sender.picture_burst_us) sent_us = (sent_us + burst_us - 1) / burst_us * burst_us;
      const int64_t delay_us = sender.picture_delay_us - changed * sender.picture_path_quicker_us;
      pictures_.push_back({made_us, on_sender_clock(sender, pts_us), arrival(sent_us, delay_us, picture_arrived_us_)});
    }
  }

  int64_t buffered_us() const { return static_cast<int64_t>(sound_.size()) * sound_us_ - played_us_; }

  void play_sound(int64_t now_us) {
    if (!playing_ && buffered_us() >= sound_buffer_us_) playing_ = true;
    bool played = false;
    for (int64_t step = buffered_us() > 300'000 ? 2 : 1; playing_ && step > 0; --step) {
      if (played_us_ == 0) heard_[sound_.front().made_us] = now_us;
      played_pts_us_ = sound_.front().pts_us + (played_us_ += kUsPerMs);
      played_arrival_us_ = sound_.front().arrives_us;
      played = true;
      if (played_us_ == sound_us_) {
        sound_.pop_front();
        played_us_ = 0;
      }
      playing_ = !sound_.empty();
    }
    if (played) audio_clock_.advance(played_pts_us_, kT + played_arrival_us_);
  }

  void show_pictures(int64_t now_us) {
    while (!pictures_.empty() && now_us >= next_attempt_us_) {
      const Block& picture = pictures_.front();
      if (picture.arrives_us > now_us) return;
      const auto decision =
          downlink_clock_evaluate_render(clock_, picture.pts_us, kT + picture.arrives_us, kT + picture.arrives_us, 1,
                                         kT + now_us, {}, audio_clock_.read());
      if (!decision.render_now) {
        next_attempt_us_ = now_us + decision.wait_ms * kUsPerMs;
        return;
      }
      if (!shown_.empty()) longest_gap_us_ = std::max(longest_gap_us_, now_us - shown_.back().second);
      shown_.emplace_back(picture.made_us, now_us);
      pictures_.pop_front();
    }
  }

  /// How much later than the sound of its time each picture made in the last 3 s was shown, of those whose sound was
  /// heard: the sound made as much later as it is late.
  std::vector<int64_t> late_pictures() const {
    std::vector<int64_t> lateness;
    for (const auto& [made_us, shown_us] : shown_) {
      const int64_t sound_of_its_time_us = made_us + sound_late_us_;
      const int64_t sound_made_us = sound_of_its_time_us / sound_us_ * sound_us_;
      const auto heard = heard_.find(sound_made_us);
      if (made_us < call_us_ - 3 * kUsPerSecond || heard == heard_.end()) continue;
      lateness.push_back(shown_us - (heard->second + sound_of_its_time_us - sound_made_us));
    }
    return lateness;
  }

  int64_t longest_gap_us() const { return longest_gap_us_; }

 private:
  DownlinkClockBinding clock_ = following_audio();
  std::deque<Block> held_, on_the_way_, sound_, pictures_;
  int64_t sound_arrived_us_ = 0;  // The last to arrive, of each medium.
  int64_t picture_arrived_us_ = 0;
  int64_t sound_buffer_us_ = 0;
  int64_t call_us_ = 0;
  int64_t sound_us_ = 0;  // Of each block.
  int64_t sound_late_us_ = 0;
  int64_t played_us_ = 0;  // Of the block at the front of the sound.
  int64_t played_pts_us_ = 0;
  int64_t played_arrival_us_ = 0;
  bool playing_ = false;
  DownlinkClockSource audio_clock_;
  std::map<int64_t, int64_t> heard_;  // When the sound made at a time began to be played.
  int64_t next_attempt_us_ = 0;
  std::vector<std::pair<int64_t, int64_t>> shown_;  // When each picture was made, and when shown.
  int64_t longest_gap_us_ = 0;
};

TEST(RenderClock, KeepsPicturesWithTheirSoundWhateverTheTimesDoAndWaitsOnlyForSoundThatStalled) {
  using Sender = SimulatedCall::Sender;
  constexpr int64_t kS = kUsPerSecond;
  const struct {
    const char* name;
    Sender sender;
    int64_t stall_us;  // How long the pictures stand still for the sound, or 0.
    int64_t late_us = 0;
  } cases[] = {
      {"the times agree", {}, 0},
      {"the sound made 80 ms after its time", {.sound_late_us = 80'000}, 0},
      {"the sound made 256 ms after its time, in packets of 128 ms",
       {.sound_late_us = 256'000, .sound_packet_us = 128'000},
       0},
      {"the sound made 700 ms after its time", {.sound_late_us = 700'000}, 0},
      {"the picture times jump +200 ms", {.picture_jump_at_us = 3 * kS, .picture_jump_us = 200'000}, 0},
      {"the picture times jump +60 ms", {.picture_jump_at_us = 3 * kS, .picture_jump_us = 60'000}, 0},
      {"the picture times jump -200 ms", {.picture_jump_at_us = 3 * kS, .picture_jump_us = -200'000}, 0},
      {"the picture times jump -60 ms, which the sound's buffer spans",
       {.picture_jump_at_us = 3 * kS, .picture_jump_us = -60'000, .sound_buffer_us = 100'000},
       0},
      {"the pictures come 150 ms after their sound, of which 200 ms wait",
       {.picture_delay_us = 150'000, .sound_buffer_us = 200'000},
       0},
      {"the pictures come 150 ms after their sound, of which 60 ms wait: they are shown as they come",
       {.picture_delay_us = 150'000},
       0,
       90'000},
      {"the picture times jump +5 s", {.picture_jump_at_us = 3 * kS, .picture_jump_us = 5 * kS}, 0},
      {"the picture times jump +60 s", {.picture_jump_at_us = 3 * kS, .picture_jump_us = 60 * kS}, 0},
      {"the picture times jump -5 s", {.picture_jump_at_us = 3 * kS, .picture_jump_us = -5 * kS}, 0},
      {"the sound's times jump +300 ms", {.sound_jump_at_us = 3 * kS, .sound_jump_us = 300'000}, 0},
      {"the sound's times jump -300 ms", {.sound_jump_at_us = 3 * kS, .sound_jump_us = -300'000}, 0},
      {"the sound made 256 ms late, its times jump +5 s",
       {.sound_late_us = 256'000, .sound_jump_at_us = 3 * kS, .sound_jump_us = 5 * kS},
       0},
      {"the sound held 1 s", {.sound_gap_at_us = 3 * kS, .sound_gap_us = kS}, kS},
      {"the sound held 3 s", {.sound_gap_at_us = kS, .sound_gap_us = 3 * kS}, 2 * kS},
      {"the sound lost for 1 s", {.sound_gap_at_us = 3 * kS, .sound_gap_us = kS, .sound_lost = true}, kS},
      {"the sound lost for 3 s", {.sound_gap_at_us = kS, .sound_gap_us = 3 * kS, .sound_lost = true}, 2 * kS},
      {"the sound and the pictures held 3 s",
       {.sound_gap_at_us = kS, .sound_gap_us = 3 * kS, .pictures_held = true},
       3 * kS},
      {"the sound made 256 ms late, the sound and the pictures held 3 s: those made before wait for sound held",
       {.sound_late_us = 256'000, .sound_gap_at_us = kS, .sound_gap_us = 3 * kS, .pictures_held = true},
       2 * kS},
      {"the sound in packets of 120 ms", {.sound_packet_us = 120'000}, 0},
      {"the sound in packets of 120 ms, the picture times jump +200 ms",
       {.picture_jump_at_us = 3 * kS, .picture_jump_us = 200'000, .sound_packet_us = 120'000},
       0},
      {"the sound in packets of 120 ms, held 1 s",
       {.sound_gap_at_us = 3 * kS, .sound_gap_us = kS, .sound_packet_us = 120'000},
       kS},
      {"the sound made 1 s after its time", {.sound_late_us = 1'000'000}, 0},
      {"the sound made 1.5 s after its time", {.sound_late_us = 1'500'000}, 0},
      {"the sound made 1.9 s after its time", {.sound_late_us = 1'900'000}, 0},
      {"no pictures for 3 s, while the queue that they filled on the path drains by 300 ms",
       {.picture_delay_us = 300'000,
        .sound_buffer_us = 400'000,
        .picture_gap_at_us = 3 * kS,
        .picture_gap_us = 3 * kS,
        .path_change_at_us = 3 * kS,
        .picture_path_quicker_us = 300'000},
       3 * kS},
      {"no sound for 3 s, while the queue that it filled on the path drains by 300 ms",
       {.sound_gap_at_us = 3 * kS,
        .sound_gap_us = 3 * kS,
        .sound_lost = true,
        .sound_delay_us = 300'000,
        .path_change_at_us = 3 * kS,
        .sound_path_quicker_us = 300'000},
       2 * kS},
      {"one picture a second for 4 s, then 25 a second", {.one_picture_a_second_until_us = 4 * kS}, kS},
      {"the pictures submitted 500 ms before their time", {.pictures_ahead_us = 500'000}, 0},
      {"the pictures of each second submitted at once, up to a second before their time",
       {.pictures_ahead_us = kS, .picture_burst_us = kS},
       0},
      {"the sender's clock 100 ppm fast, for 5 minutes", {.sender_fast_ppm = 100, .call_us = 300 * kS}, 0},
      {"the sender's clock 100 ppm slow, for 5 minutes", {.sender_fast_ppm = -100, .call_us = 300 * kS}, 0},
      {"the picture times jump +5 s, then the sound held 1 s",
       {.picture_jump_at_us = 2 * kS, .picture_jump_us = 5 * kS, .sound_gap_at_us = 5 * kS, .sound_gap_us = kS},
       kS},
  };
  for (const auto& [name, sender, stall_us, late_us] : cases) {
    SCOPED_TRACE(name);
    SimulatedCall call;
    call.run(sender);
    EXPECT_GE(call.late_pictures().size(), 25u);
    EXPECT_THAT(call.late_pictures(),
                testing::Each(testing::AllOf(testing::Ge(late_us - 25'000), testing::Le(late_us + 25'000))));
    if (stall_us == 0) {
      EXPECT_LE(call.longest_gap_us(), 400'000);
    } else {
      EXPECT_NEAR(call.longest_gap_us(), stall_us, 100'000);
    }
  }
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
