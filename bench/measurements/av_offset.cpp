// How far a picture that follows audio is shown from the sound of the same time, as it comes out of the speaker.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>

#include "measurements/measurements.h"
#include "media/sound_probe.h"
#include "media/sources.h"
#include "support/sound_server.h"

namespace qavra::bench {
namespace {

constexpr Span kMeasured{kMargin, kMargin + 12s};

void send() {
  const Library library;
  AvFeed feed(true);
  Link link;
  link.connect();
  feed.attach(link);
  wait_for_start();
  feed.play(Clock::now(), kMeasured.end + kMargin);
}

void play() {
  const Library library;
  Listener listener;
  const Link link(listener.accept());
  Recorder shown;
  Loudspeaker speaker;
  Screen screen(shown);
  speaker.attach(link);
  screen.attach(link);
  wait_for_start();
  wait_for_cue();
  report("shown", shown.values());
}

const Role kSender{"av-sender", send};
const Role kPlayer{"av-player", play};

}  // namespace

Figures measure_av_offset(const Stage& stage) {
  const test::SoundServer server({"speaker"});
  const Listening speaker(server.environment().at("PULSE_SERVER"), "speaker.monitor");
  Call call(stage, kPlayer, kSender, server.environment());
  std::this_thread::sleep_for(kMeasured.end + 2 * kMargin);
  call.callee.cue();
  const Timeline shown = call.callee.read_timeline("shown");
  const Values heard = speaker.onsets();
  // Each marker begins a marker spacing, and is heard when the picture with its stamp should be seen.
  Values offsets;
  Values leads;  // How much earlier than its sound a picture was shown.
  const auto spacing = static_cast<std::int64_t>(kMarkerSpacing.count());
  for (const auto& [stamp, time] : shown) {
    if (stamp % spacing != 0 || stamp < kMeasured.begin.count() || stamp >= kMeasured.end.count()) continue;
    const auto nearest = std::ranges::min_element(heard, {}, [&](double onset) { return std::abs(onset - time); });
    const bool found = nearest != heard.end() && std::abs(*nearest - time) < spacing / 2;
    offsets.push_back(found ? std::abs(*nearest - time) : INFINITY);
    if (found) leads.push_back(*nearest - time);
  }
  std::printf("  a picture is shown %.1f ms before its sound is heard, in the median\n", median(leads));
  return {{"av_offset_p95_ms", percentile(offsets, 95)}};
}

}  // namespace qavra::bench
