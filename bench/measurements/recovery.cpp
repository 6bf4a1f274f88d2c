// What becomes of the delay after the network stalls, and of the picture after the sender's times jump.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>

#include "measurements/measurements.h"
#include "media/format.h"
#include "media/sources.h"

namespace qavra::bench {
namespace {

// All times count from the moment play starts, and kAfterStall counts from the beginning of the
// blackout, not from its end.
constexpr std::chrono::seconds kStallAt = 4s;
constexpr std::chrono::seconds kStall = 1s;
constexpr std::chrono::seconds kAfterStall = 30s;
constexpr std::chrono::seconds kWindow = 2s;
// The last 2 s before the blackout, from 2 s to 4 s.
constexpr Span kBeforeStall{kStallAt - kWindow, kStallAt};
// From 4 + 30 = 34 s to 36 s, as long as the window before, so that the two medians rest on like
// amounts of material.
constexpr Span kLongAfterStall{kStallAt + kAfterStall, kStallAt + kAfterStall + kWindow};

constexpr std::chrono::seconds kJumpAt = 3s;
constexpr std::chrono::seconds kJump = 5s;
constexpr std::chrono::seconds kAfterJump = 8s;

/// Audio and the video that follows it, on one stream, with a blackout of the network in the middle.
void send_through_stall() {
  const Library library;
  AvFeed feed;
  Link link;
  link.connect();
  feed.attach(link);
  wait_for_start();
  // Playing goes on past the end of the later window, so that the window is filled to its end.
  feed.play(Clock::now(), kLongAfterStall.end + kMargin, {.at = kStallAt, .stall = kStall});
  report("heard", feed.audio.submitted());
  report("seen", feed.video.submitted());
}

/// Video alone, whose stamps jump ahead.
void send_jump() {
  const Library library;
  VideoFeed video;
  Link link;
  link.connect();
  video.attach(link);
  wait_for_start();
  video.play(Clock::now(), kJumpAt + kAfterJump, {.at = kJumpAt, .jump = kJump});
  report("seen", video.submitted());
}

void play(bool with_sound) {
  const Library library;
  Listener listener;
  const Link link(listener.accept());
  Recorder played;
  Recorder shown;
  Speaker speaker(played);
  Screen screen(shown);
  // Without sound the speaker is never attached, so its recorder stays empty, but "played" is
  // still reported and measure_jump reads it and drops it.
  if (with_sound) speaker.attach(link);
  screen.attach(link);
  wait_for_start();
  // The recorders must run until the sender has finished, so the cue is given after the sender's
  // reports were read.
  wait_for_cue();
  report("played", played.values());
  report("shown", shown.values());
}

const Role kStalling{"stall-sender", send_through_stall};
const Role kJumping{"jump-sender", send_jump};
const Role kPlayer{"recovery-player", [] { play(true); }};
/// Its video is timed by itself.
const Role kViewer{"recovery-viewer", [] { play(false); }};

// Medians keep a few late arrivals from deciding the result, and the subtraction cancels whatever
// delay was there all along. With 80 ms before and 95 ms long after, the result is 15; a negative
// one means that the delay shrank.
double change_of_delay(const Timeline& sent, const Timeline& arrived) {
  return median(delays(sent, arrived, kLongAfterStall)) - median(delays(sent, arrived, kBeforeStall));
}

}  // namespace

Figures measure_stall(const Stage& stage) {
  Call call(stage, kPlayer, kStalling);
  const Timeline heard = call.caller.read_timeline("heard");
  const Timeline seen = call.caller.read_timeline("seen");
  // The sender reports once it has played everything, so a cue before those two reads would cut
  // the later window out of the recordings.
  call.callee.cue();
  const double audio = change_of_delay(heard, call.callee.read_timeline("played"));
  const double video = change_of_delay(seen, call.callee.read_timeline("shown"));
  std::printf("  %lld s after a blackout of %lld s, audio is %.1f ms and video %.1f ms later than before\n",
              static_cast<long long>(kAfterStall.count()), static_cast<long long>(kStall.count()), audio, video);
  // The worse of the two, with its sign kept: audio at +3 ms and video at -5 ms give 3.
  return {{"delay_after_stall_ms", std::max(audio, video)}};
}

Figures measure_jump(const Stage& stage) {
  Call call(stage, kViewer, kJumping);
  const Timeline seen = call.caller.read_timeline("seen");
  // Gives the last pictures time to be shown before the moment that closes the observation.
  std::this_thread::sleep_for(kMargin);
  const double asked = now_ms();
  call.callee.cue();
  call.callee.read("played");
  const Timeline shown = call.callee.read_timeline("shown");
  // The longest time without a new picture, from the last picture before the jump on.
  const auto jump_stamp = std::chrono::duration_cast<std::chrono::milliseconds>(kJumpAt).count();
  double last = NAN;
  double longest = 0;
  Values times;
  for (const auto& [stamp, time] : shown) {
    // With the jump at stamp 3000, pictures from stamp 2900 on are kept. The few from before the
    // jump are needed so that the gap across it is counted too.
    if (stamp >= jump_stamp - 100) times.push_back(time);
  }
  // The timeline runs by stamp, but gaps must be taken in the order of display.
  std::ranges::sort(times);
  for (const double time : times) {
    // NAN marks that there is no earlier picture to measure from. Times of 100, 133 and 400 ms
    // give gaps of 33 and 267, so 267 is kept.
    if (!std::isnan(last)) longest = std::max(longest, time - last);
    last = time;
  }
  // A freeze that lasts to the end.
  if (!shown.contains(seen.rbegin()->first)) longest = std::max(longest, asked - last);
  const PicturePeriod after_jump = std::chrono::duration_cast<PicturePeriod>(kAfterJump);
  if (times.size() < 2) throw std::runtime_error("no picture was shown after the jump");
  // Counts from the jump itself, unlike the times above, which start 100 ms earlier.
  const auto jumped = std::ranges::count_if(shown, [&](const auto& picture) { return picture.first >= jump_stamp; });
  std::printf("  after a jump of +%lld s: %lld of %lld pictures shown\n", static_cast<long long>(kJump.count()),
              static_cast<long long>(jumped), static_cast<long long>(after_jump.count()));
  return {{"jump_freeze_ms", longest}};
}

}  // namespace qavra::bench
