// How far a picture that follows audio is shown from the sound of the same time.
#include <cmath>
#include <future>

#include "measurements/measurements.h"
#include "media/sources.h"

namespace qavra::bench {
namespace {

constexpr Span kMeasured{kMargin, kMargin + 10s};

void send() {
  const Library library;
  AudioFeed audio;
  VideoFeed video;
  Link link;
  link.connect();
  audio.attach(link);
  video.attach(link);
  wait_for_start();
  const Clock::time_point start = Clock::now();
  auto sound = std::async(std::launch::async, [&] { audio.play(start, kMeasured.end + kMargin); });
  video.play(start, kMeasured.end + kMargin);
  sound.get();
  report("submitted", video.submitted());
}

void play() {
  const Library library;
  Listener listener;
  const Link link(listener.accept());
  Recorder played;
  Recorder shown;
  Speaker speaker(played);
  Screen screen(shown);
  speaker.attach(link);
  screen.attach(link);
  wait_for_start();
  wait_for_cue();
  report("played", played.values());
  report("shown", shown.values());
}

const Role kSender{"av-sender", send};
const Role kPlayer{"av-player", play};

/// When the sample with each picture's stamp is heard, if a block begins to sound as the aout gets it.
Timeline sounds_of(const Timeline& pictures, const Timeline& blocks) {
  Timeline heard;
  for (const auto& [stamp, submitted] : pictures) {
    const auto next = blocks.upper_bound(stamp);
    if (next == blocks.begin()) throw std::runtime_error("the first sound was not played");
    const auto& [block_stamp, block_time] = *std::prev(next);
    heard[stamp] = block_time + static_cast<double>(stamp - block_stamp);
  }
  return heard;
}

}  // namespace

Figures measure_av_offset(const Stage& stage) {
  Call call(stage, kPlayer, kSender);
  const Timeline pictures = call.caller.read_timeline("submitted");
  call.callee.cue();
  const Timeline heard = sounds_of(pictures, call.callee.read_timeline("played"));
  Values offsets = delays(heard, call.callee.read_timeline("shown"), kMeasured);
  for (double& offset : offsets) offset = std::abs(offset);
  return {{"av_offset_p95_ms", percentile(offsets, 95)}};
}

}  // namespace qavra::bench
