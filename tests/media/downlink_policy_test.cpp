// The parts of a downlink that decide by time, on simulated time.
#include <gmock/gmock.h>

#include <functional>
#include <map>

#include "media/downlink/audio/audio_metrics.h"
#include "media/downlink/audio/catch_up.h"
#include "media/downlink/latency_controller.h"
#include "media/downlink/packet_buffer.h"
#include "media/downlink/time_jumps.h"
#include "media/downlink/track_state.h"
#include "support/log_capture.h"
#include "support/sound.h"

namespace qavra::media {
namespace {

using testing::ElementsAre;

constexpr int64_t ms(int64_t count) { return count * kUsPerMs; }

// Drives the policy on a clock that moves only when a test says so. Two packets are enough for a
// test, because it is the time between the first and the last of them that sets the span.
class PacketBuffer : public testing::Test {
 protected:
  using enum DownlinkPacketBufferMode;

  /// Lets time pass while the buffer spans `span_ms`, and gives the mode afterwards.
  DownlinkPacketBufferMode after(uint64_t elapsed_ms, int64_t span_ms) {
    // Emptying first makes the span exactly that of the two packets pushed next. The tests count
    // on the mode, the water mark and the running timers outliving this: the ten-second
    // observation further down stretches over several calls.
    buffer_.clear();
    EXPECT_TRUE(buffer_.push({.pts_us = 0}) && buffer_.push({.pts_us = ms(span_ms)}));
    // The clock moves on before the call, so the policy sees the time at the end of the interval.
    buffer_.update_policy(now_ms_ += elapsed_ms);
    return buffer_.mode();
  }

  uint64_t now_ms_ = 1000;
  DownlinkPacketBuffer buffer_{8};
};

// Each round fills to one millisecond below the expected mark and then to the mark itself, which
// pins it exactly. With a maximum of 1000 the marks run 200, 400, 800 and then 1000, because 1600
// is cut to the maximum. A maximum of 100 lowers even the first mark.
TEST_F(PacketBuffer, WaterMarkDoublesAtEachUnderflowUpToTheMaximum) {
  const struct {
    QavraOutputBufferOptions options;
    std::vector<int32_t> marks;
  } cases[] = {{{}, {200, 400, 400}},
               {{.has_max = 1, .max_ms = 100}, {100, 100}},
               {{.has_max = 1, .max_ms = 1000}, {200, 400, 800, 1000, 1000}}};
  for (const auto& [options, marks] : cases) {
    ASSERT_TRUE(buffer_.configure_buffer_options(options));
    // The case before leaves a raised mark and the buffering mode behind; this returns to the
    // starting mark under the options just set.
    buffer_.reset_policy_for_start(now_ms_);
    for (const int32_t mark : marks) {
      EXPECT_EQ(after(1, mark - 1), kBuffering);
      buffer_.note_underflow(now_ms_);  // Counts for nothing while buffering.
      EXPECT_EQ(after(1, mark), kSteady) << mark;
      // This underflow falls in the steady mode, so it doubles the mark and sends the buffer back
      // to buffering, which is where the next round begins.
      buffer_.note_underflow(now_ms_);
    }
  }
}

TEST_F(PacketBuffer, GivesUpBufferingAfterFiveSecondsAndShrinksOnceCalm) {
  buffer_.reset_policy_for_start(now_ms_);
  after(1, 200);
  // Raises the mark to 400. The spans of 10 ms that follow cannot reach it, so only the time limit
  // ends the buffering, 5000 ms after this call.
  buffer_.note_underflow(now_ms_);
  EXPECT_EQ(after(4999, 10), kBuffering);
  EXPECT_EQ(after(1, 10), kSteady);

  std::vector<int32_t> marks;
  // The 20 s of calm run from the end of buffering. Counted from the underflow, the first step
  // would already be 24,999 ms in and show 320. After that the mark falls to four fifths every 5
  // s: 320, 256, 204.8 cut to 204, then 163 held at the starting 200.
  for (const uint64_t elapsed_ms : {19'999, 1, 4999, 1, 5000, 5000, 5000}) {
    after(elapsed_ms, 10);
    marks.push_back(buffer_.current_water_mark_ms());
  }
  EXPECT_THAT(marks, ElementsAre(400, 320, 320, 256, 204, 200, 200));
}

// At a mark of 200, a span above 300 begins the observation and a fall to 200 ends it; what lies
// between keeps it running. Ten seconds are reached with the span at exactly 300, which is not
// above the limit, so draining begins one step later at 301. After the drain, 15 s pass before an
// overload is observed again.
TEST_F(PacketBuffer, DrainsASustainedOverloadAndThenRests) {
  buffer_.reset_policy_for_start(now_ms_);
  const struct {
    uint64_t elapsed_ms;
    int64_t span_ms;
    DownlinkPacketBufferMode mode;
  } steps[] = {{1, 900, kSteady},
               {1, 300, kSteady},
               {1, 301, kOverloadObserving},
               {1, 200, kSteady},
               {1, 301, kOverloadObserving},
               {9999, 900, kOverloadObserving},
               {1, 300, kOverloadObserving},
               {1, 301, kDraining},
               {1, 201, kDraining},
               {1, 200, kSteady},
               {14'999, 900, kSteady},
               {1, 900, kOverloadObserving}};
  for (const auto& [elapsed_ms, span_ms, mode] : steps) {
    // Each step starts from the mode the last one left, so a first mismatch ends the test instead
    // of failing every later step.
    ASSERT_EQ(after(elapsed_ms, span_ms), mode) << "at " << now_ms_;
    EXPECT_EQ(buffer_.speed_factor(), mode == kDraining ? 2u : 1u);
  }
}

TEST_F(PacketBuffer, RefusedOptionsLeavePassthroughInForce) {
  ASSERT_TRUE(buffer_.configure_buffer_options({.strategy = QAVRA_OUTPUT_BUFFER_STRATEGY_NO_BUFFER}));
  // Refused are a maximum together with no buffering, a maximum of 0 ms, and strategy 2.
  for (const QavraOutputBufferOptions& options :
       {QavraOutputBufferOptions{QAVRA_OUTPUT_BUFFER_STRATEGY_NO_BUFFER, 1, 100}, {.has_max = 1}, {.strategy = 2}}) {
    EXPECT_FALSE(buffer_.configure_buffer_options(options));
  }
  // A refused option that had been stored in part would show after this start. Passthrough means
  // that neither an underflow nor a minute at 9000 ms of backlog changes the mode.
  buffer_.reset_policy_for_start(now_ms_);
  buffer_.note_underflow(now_ms_);
  EXPECT_EQ(after(60'000, 9000), kPassthrough);
}

// The controller keeps its timers between updates, so every row depends on those above it. The 30
// s pause runs from the last entry into latency optimizing, not from the recovery: the second
// entry comes 30,002 ms after the first but only 29,501 ms after the return to stable.
TEST(LatencyController, FollowsTheBacklogThroughItsModes) {
  using enum DownlinkLatencyMode;
  // Marks a step whose output is blocked. The delay of -1 ms is still handed over, so the blocked
  // flag has to take precedence.
  constexpr int64_t kBlocked = -1;
  const struct {
    int64_t elapsed_ms;
    int64_t delay_ms;
    DownlinkLatencyMode mode;
    // Rows that name no mark expect the starting 200 ms. In the last row that is a floor, since
    // four fifths of 204.8 would be 163.84.
    int64_t water_mark_us = 200'000;
  } steps[] = {
      {1, 350, kStable},
      {499, 350, kStable},
      {1, 350, kLatencyOptimizing},  // Too much for half a second.
      {1, 200, kLatencyOptimizing},
      {499, 200, kLatencyOptimizing},
      {1, 200, kStable},  // Recovered for as long.
      {1, 350, kStable},
      {29'000, 350, kStable},
      {500, 350, kLatencyOptimizing},  // Not again within 30 s.
      {1, 3001, kLatencyOptimizing},
      {9999, 3001, kLatencyOptimizing},
      {1, 3001, kOverflow},  // Far too much.
      {1, 0, kOverflow},
      {500, 0, kLatencyOptimizing},
      {1, 0, kLatencyOptimizing},
      {500, 0, kStable},  // Stepwise.
      {1, kBlocked, kOutputBlocked},
      {1, 300, kBuffering, 400'000},
      {5000, 300, kStable, 400'000},  // Times out.
      {19'999, 0, kStable, 400'000},
      {1, 0, kStable, 320'000},
      {4999, 0, kStable, 320'000},  // Shrinks when calm.
      {1, 0, kStable, 256'000},
      {5000, 0, kStable, 204'800},
      {5000, 0, kStable},
  };
  const test::LogCapture log;
  DownlinkLatencyController controller;
  int64_t now_us = ms(1000);
  for (const auto& [elapsed_ms, delay_ms, mode, water_mark_us] : steps) {
    downlink_latency_controller_update(
        controller, {.effective_local_delay_us = ms(delay_ms), .output_blocked = delay_ms == kBlocked},
        now_us += ms(elapsed_ms));
    ASSERT_EQ(controller.mode, mode) << "at " << now_us;
    ASSERT_EQ(controller.water_mark_us, water_mark_us) << "at " << now_us;
    EXPECT_EQ(controller.speed_factor(), mode == kLatencyOptimizing || mode == kOverflow ? 2u : 1u);
  }
  // Each of these changes happens once in the steps, so a second line would mean that an update
  // logs a mode it merely stays in.
  for (const char* event : {"overflow_enter", "overflow_exit", "output_blocked_enter", "output_blocked_exit",
                            "watermark_expand", "buffering_end"}) {
    EXPECT_EQ(log.count(std::string("event=") + event), 1) << event;
  }
}

// The first question at 5000 starts the wait, and 2 s later buffering is reported once. Each
// transition function returns true only when the state changes, which is what tells a caller to
// notify.
TEST(RenderState, AlternatesAndFailsUntilItRendersAgain) {
  DownlinkRenderStateMachine state;
  const auto buffering_at = [&](int64_t now_ms) {
    return downlink_render_state_should_emit_buffering(state, ms(now_ms), kBufferingThresholdUs);
  };
  EXPECT_FALSE(buffering_at(5000));
  EXPECT_TRUE(buffering_at(7000));
  EXPECT_FALSE(buffering_at(9000));
  EXPECT_TRUE(downlink_render_state_on_render_success(state, ms(9000)));
  EXPECT_FALSE(downlink_render_state_on_render_success(state, ms(9100)));
  // This is 1999 ms after the render at 9100. Counting from the first success at 9000 would give
  // 2099 ms and report buffering too early.
  EXPECT_FALSE(buffering_at(11'099));
  EXPECT_TRUE(downlink_render_state_mark_failed(state, QAVRA_ERROR_NOT_OPEN));
  // A different error during the same failure is no new transition. Buffering is not reported
  // either until a render succeeds, however long that takes.
  EXPECT_FALSE(downlink_render_state_mark_failed(state, QAVRA_ERROR_IN_USE));
  EXPECT_FALSE(buffering_at(20'000));
  EXPECT_TRUE(downlink_render_state_on_render_success(state, ms(20'000)));
  EXPECT_TRUE(downlink_render_state_mark_failed(state, QAVRA_ERROR_IN_USE)) << "a new failure";
  EXPECT_EQ(state.failure_error, QAVRA_ERROR_IN_USE);
}

TEST(AudioMetrics, WindowsArePublishedOnceCompleteAndTheSessionRunsOn) {
  DownlinkAudioMetricsState metrics;
  const auto play = [&](int64_t now_ms, int64_t waited_ms) {
    downlink_rate_window_note_input(metrics.rate, ms(now_ms), 6500);
    // The 7 ms added to the wait are 1 before decoding, 3 of decoding and 3 of rendering. A wait
    // of 10 therefore gives a total of 17, of which 11 count as buffer time, because the
    // millisecond before decoding belongs there too.
    const int64_t start = now_ms - waited_ms - 7;
    downlink_local_latency_metrics_note_sample(
        metrics.latency, ms(now_ms), {{1, ms(start), ms(start + 1), ms(start + 4)}, ms(now_ms - 3), ms(now_ms)});
  };
  play(1000, 10);
  play(2000, 31);
  metrics.note_undecodable(ms(3000));
  // Only 4999 ms have passed since the first input, so no window is published yet.
  EXPECT_EQ(downlink_audio_metrics_snapshot(metrics, ms(5999)).rate_window_duration_ms, 0u);
  // This input closes the window that began at 1000, giving 5200 ms, and counts towards the next
  // one. Two inputs of 6500 bytes are 104,000 bits, which over 5.2 s makes 20 kbit/s.
  play(6200, 100);

  const auto snapshot = downlink_audio_metrics_snapshot(metrics, ms(7000));
  EXPECT_EQ(snapshot.rate_window_duration_ms, 5200u);
  EXPECT_DOUBLE_EQ(snapshot.input_bitrate_kbps, 20);
  const auto& latency = snapshot.local_latency;
  EXPECT_THAT(latency.total, testing::FieldsAre(38, 27, 38, 2, 1, 17));
  EXPECT_THAT(latency.buffer, testing::FieldsAre(32, 21, 32, 2, 0, 11));
  EXPECT_THAT(latency.decode_or_ready, testing::FieldsAre(3, 3, 3, 2, 1, 3));
  // The session takes in the third sample as well: 17, 38 and 107 average 54. In the window above,
  // 17 and 38 average 27.5, which is cut to 27.
  EXPECT_THAT(latency.session_total, testing::FieldsAre(107, 54, 107, 3, 1, 17));
  EXPECT_EQ(latency.session_duration_ms, 6000u);
}

TEST(AudioMetrics, AStutterLastsUntilSoundReturnsAndAgesOutOfTheRecentFigures) {
  DownlinkAudioStutterAccumulator stutter;
  const auto starve = [&](int64_t at_ms) {
    downlink_audio_stutter_accumulator_note_gap(stutter, ms(at_ms), ms(at_ms + 10));
  };
  const auto play = [&](int64_t at_ms) { downlink_audio_stutter_accumulator_note_success(stutter, ms(at_ms)); };
  const auto at = [&](int64_t now_ms) { return downlink_audio_stutter_accumulator_snapshot(stutter, ms(now_ms)); };
  // Silence before the first sound is a slow start and not a stutter, so the session has not
  // begun.
  starve(500);
  EXPECT_EQ(at(900).session_started, 0u);

  play(1000);
  starve(2000);
  // No sound came between the two gaps, so they are one stutter. Asked at 3000, it counts as
  // lasting until then, although the gaps noted end at 2020.
  starve(2010);
  EXPECT_THAT(at(3000), testing::FieldsAre(1, 2000, 1000, 1, 1000, 0.5, 2000, 1000, 1, 1000, 0.5));
  play(5000);
  // The recent figures look back 10 s, to 4000, so they hold only the last second of the stutter
  // that ran from 2000 to 5000. The session keeps all three.
  EXPECT_THAT(at(14'000), testing::FieldsAre(1, 13'000, 3000, 1, 3000, 3.0 / 13, 10'000, 1000, 1, 1000, 0.1));

  // Sound returns after 1 ms, yet each stutter lasts the 10 ms of its noted gap. All 70 lie within
  // the last 10 s and would make 700 ms; 640 shows that the recent figures keep 64 of them, while
  // the session count misses none.
  for (int64_t i = 0; i < 70; ++i) {
    starve(20'000 + 100 * i);
    play(20'001 + 100 * i);
  }
  EXPECT_EQ(at(28'000).session_stutter_count, 71u);
  EXPECT_EQ(at(28'000).recent_stutter_total_ms, 640u);
}

}  // namespace
}  // namespace qavra::media

namespace qavra::media {
namespace {

constexpr uint32_t kRate = 8000;
constexpr size_t kFrames = 80;  // 10 ms.

TEST(AudioCatchUp, LeavesOutOneFrameForEachPlayedAtSpeedTwoUntilTheWaterMark) {
  DownlinkAudioCatchUp catch_up;
  const DownlinkAudioCutLimits limits(kRate);
  EXPECT_EQ(catch_up.allowance(2, ms(1000), ms(200), kFrames, kRate), kFrames);
  EXPECT_EQ(catch_up.allowance(2, ms(1000), ms(200), kFrames, kRate), limits.longest);
  EXPECT_EQ(catch_up.allowance(2, ms(1000), ms(200), kFrames, kRate), limits.longest);  // Saved up to one cut only.
  EXPECT_EQ(catch_up.allowance(2, ms(210), ms(200), kFrames, kRate), kFrames);          // What stands above the mark.
  EXPECT_EQ(catch_up.allowance(2, ms(204), ms(200), kFrames, kRate), 0u);               // Too little to cut.
  EXPECT_EQ(catch_up.allowance(1, ms(1000), ms(200), kFrames, kRate), 0u);
  EXPECT_EQ(catch_up.allowance(2, ms(1000), ms(200), kFrames, kRate), kFrames);  // Speed 1 spent what was saved.

  // A second of backlog, with a render every 10 ms that takes what it may, while the peer sends in real time.
  DownlinkAudioCatchUp fresh;
  // The peer adds 10 ms of sound for every 10 ms played, so the backlog shrinks only by what is
  // cut.
  int64_t backlog_us = ms(1200);
  int64_t elapsed_us = 0;
  // Stops 5 ms above the mark, because a remainder too small for a cut is allowed nothing and the
  // loop would then not end.
  for (; backlog_us > ms(200) + ms(5); elapsed_us += ms(10)) {
    const size_t cut = fresh.allowance(2, backlog_us, ms(200), kFrames, kRate);
    fresh.note_cut(cut);
    backlog_us -= static_cast<int64_t>(cut) * 1'000'000 / kRate;
  }
  EXPECT_GE(elapsed_us, ms(1000));  // Never faster than speed 2.
  EXPECT_LE(elapsed_us, ms(1020));
  EXPECT_GE(backlog_us, ms(200));
}

/// `source` with `cut` left out, as a render of `frames` would play it, followed by the rest.
test::Samples spliced(test::SampleSpan source, const DownlinkAudioCut& cut, size_t frames, size_t fade) {
  test::Samples out(frames);
  splice_audio_cut(source, 1, cut, fade, out);
  // The render used up `frames` plus the cut from the source. With 80 frames and a cut of 40, the
  // rest starts at source frame 120.
  out.insert(out.end(), source.begin() + static_cast<ptrdiff_t>(frames + cut.length), source.end());
  return out;
}

TEST(AudioCatchUp, CutsAPauseOrWholePeriodsAndNothingThatWouldClick) {
  const DownlinkAudioCutLimits limits(kRate);
  const test::Samples loud = test::tone(kRate, 440, 0.05, 12000);
  test::Samples with_pause(loud.begin(), loud.begin() + 48);
  with_pause.resize(with_pause.size() + 100);  // 12.5 ms of silence.
  with_pause.insert(with_pause.end(), loud.begin(), loud.end());
  const test::Samples low_tone = test::tone(kRate, 200, 0.05, 12000);  // A period of 40 samples.
  const test::Samples noise = test::noise(kRate, 0.05, 12000);

  const struct {
    const char* sound;
    const test::Samples& samples;
    std::function<bool(const DownlinkAudioCut&)> expected;
  } cases[] = {
      {"pause", with_pause, [](const DownlinkAudioCut& cut) { return cut.at >= 48 && cut.at + cut.length <= 148; }},
      {"tone", low_tone, [](const DownlinkAudioCut& cut) { return cut.length % 40 <= 1 || cut.length % 40 >= 39; }},
  };
  for (const auto& [sound, samples, expected] : cases) {
    SCOPED_TRACE(sound);
    // The largest step already in the sound serves as the limit for the seam, so a splice may be
    // no rougher than the sound around it.
    const int largest = largest_audio_step(samples, 1);
    const auto cut = find_audio_cut(samples, 1, kFrames, limits, limits.longest, largest);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(expected(*cut)) << cut->at << " + " << cut->length;
    const test::Samples out = spliced(samples, *cut, kFrames, limits.fade);
    EXPECT_LE(largest_audio_step(out, 1), largest);
    // Outside the fade the output must be the source itself, unchanged before the cut and shifted
    // by the cut's length after it.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(cut->at), samples.begin()));
    EXPECT_TRUE(std::equal(out.begin() + static_cast<ptrdiff_t>(cut->at + limits.fade), out.end(),
                           samples.begin() + static_cast<ptrdiff_t>(cut->at + limits.fade + cut->length)));
  }

  // Noise matches itself nowhere: any seam in it would be a step of its own size.
  EXPECT_FALSE(find_audio_cut(noise, 1, kFrames, limits, limits.longest, largest_audio_step(noise, 1) / 4));
  // Too little to look at, or too short a cut.
  EXPECT_FALSE(find_audio_cut(std::span(low_tone).first(kFrames + 100), 1, kFrames, limits, limits.longest, 30000));
  EXPECT_FALSE(find_audio_cut(low_tone, 1, kFrames, limits, limits.shortest - 1, 30000));
}

TEST(AudioCatchUp, ASeamInStereoMatchesBothChannels) {
  const DownlinkAudioCutLimits limits(kRate);
  // Periods of 40 and 32 frames first meet at 160, which is four of one and five of the other. A
  // cut that suited one channel alone would leave a step in the other.
  const test::Samples stereo = test::interleave(test::tone(kRate, 200, 0.05, 9000), test::tone(kRate, 250, 0.05, 9000));
  const int largest = largest_audio_step(stereo, 2);
  const auto cut = find_audio_cut(stereo, 2, kFrames, limits, limits.longest, largest);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->length, 160u);  // The first length that is whole periods of both.
  test::Samples out(2 * kFrames);
  splice_audio_cut(stereo, 2, *cut, limits.fade, out);
  EXPECT_LE(largest_audio_step(out, 2), largest);
}

/// Frames every `interval` ms, which arrive `late` ms after their times but for those a case moves.
struct JumpCase {
  const char* name;
  int64_t interval = 33;
  std::function<int64_t(int)> late = [](int) { return 20; };  ///< In ms, of frame i.
  std::function<int64_t(int)> time = [](int) { return 0; };   ///< Added to frame i's time, in ms.
  // A frame that is not sent still takes up its interval, so leaving some out makes a gap in the
  // times.
  std::function<bool(int)> sent = [](int) { return true; };
  std::map<int, int64_t> jumps;  ///< At which frame the times jump, by how many ms.
};

TEST(TimeJumps, AreToldAtOnceFromTheStreamAloneAndNotFromAnArrivalThatIsBunchedOrLate) {
  const auto from = [](int at, int64_t by) { return [=](int i) { return i >= at ? by : int64_t{0}; }; };
  const auto stall = [](int at, int count) {  // Those made in it arrive at its end.
    // The lateness shrinks by one interval per frame, so the whole stall lands at one moment: for
    // 90 frames from 100 on, frame 100 is 2990 ms late and frame 189 is 53 ms late. The 33 is
    // fixed, so a case with another interval writes its own.
    return [=](int i) { return i >= at && i < at + count ? 20 + (at + count - i) * 33 : int64_t{20}; };
  };
  const JumpCase cases[] = {
      {.name = "steady"},
      {.name = "5 s ahead while they come 33 ms apart", .time = from(100, 5000), .jumps = {{100, 5000}}},
      {.name = "60 ms ahead", .time = from(100, 60), .jumps = {{100, 60}}},
      {.name = "200 ms back", .time = from(100, -200), .jumps = {{100, -200}}},
      {.name = "5 s back", .time = from(100, -5000), .jumps = {{100, -5000}}},
      {.name = "a jump of less than 50 ms is none", .time = from(100, 40)},
      {.name = "bunched after a stall of 3 s", .late = stall(100, 90)},
      {.name = "left out by the sender for 3 s, then bunched",
       .late = stall(100, 30),
       .sent = [](int i) { return i < 130 || i >= 190; }},
      {.name = "lost for 1 s, and 3 s ahead across it",
       .time = from(130, 3000),
       .sent = [](int i) { return i < 100 || i >= 130; },
       .jumps = {{130, 3000}}},
      {.name = "left out for 3 s, while the queue that the stream filled on the path drains by 300 ms or 1.9 s",
       .late = [](int i) { return i < 190 ? 320 : (i < 300 ? 20 : -1580); },
       .sent = [](int i) { return i < 100 || (i >= 190 && i < 210) || i >= 300; }},
      {.name = "pictures with B-frames, in the order of their times, each with its own packet's arrival",
       .late = [](int i) { return i % 3 == 0 ? 20 : 119; }},
      {.name = "1 fps, then 30 fps, as a screen that changes",
       .late = [](int i) { return i < 200 && i % 30 != 0 ? 20 + (30 - i % 30) * 33 : int64_t{20}; },
       .sent = [](int i) { return i >= 200 || i % 30 == 0; }},
      {.name = "a second of frames submitted at once, at its end or ahead of their times",
       .late = [](int i) { return (i < 200 ? 30 - i % 30 : -(i % 30)) * 33 + int64_t{20}; }},
      {.name = "sound in packets of 128 ms, 5 s ahead", .interval = 128, .time = from(50, 5000), .jumps = {{50, 5000}}},
      {.name = "sound in packets of 128 ms, bunched after a stall",
       .interval = 128,
       .late = [](int i) { return i >= 50 && i < 75 ? 20 + (75 - i) * 128 : int64_t{20}; }},
      {.name = "a clock that runs 0.1 % fast", .late = [](int i) { return 20 + i * 33 / 1000; }},
  };
  for (const JumpCase& jump_case : cases) {
    SCOPED_TRACE(jump_case.name);
    DownlinkTimeJumps jumps;
    std::map<int, int64_t> told;
    for (int i = 0; i < 400; ++i) {
      if (!jump_case.sent(i)) continue;
      const int64_t made = i * jump_case.interval;
      // A jump moves the frame's time but not its arrival. The arrival clock starts 1000 ms apart
      // from the stream's, and that constant offset must not be taken for a jump.
      if (const auto jump_us = jumps.note(ms(made + jump_case.time(i)), ms(1000 + made + jump_case.late(i)))) {
        told[i] = *jump_us / kUsPerMs;
      }
    }
    // Comparing whole maps asks for the exact frame and size, so a jump told a frame late, told
    // twice or told in a quiet case fails.
    EXPECT_EQ(told, jump_case.jumps);
    int64_t jumped = 0;
    for (const auto& [at, by] : jump_case.jumps) jumped += by;
    EXPECT_EQ(jumps.jumped_us(), ms(jumped));
  }
}

}  // namespace
}  // namespace qavra::media
