// The memory that a two-way call takes, with video and audio.
#include <sys/resource.h>

#include <algorithm>

#include "measurements/measurements.h"
#include "media/format.h"
#include "media/sources.h"

namespace qavra::bench {
namespace {

/// Several key frames long, so that the codecs' pools have their full size.
constexpr std::chrono::seconds kLength = 10s;

double peak_resident_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives the peak in units of 1024 bytes. It covers the whole life of the process and never
  // falls.
  return 1024.0 * static_cast<double>(usage.ru_maxrss);
}

void converse(const Link& link) {
  Recorder played;
  Recorder shown;
  Speaker speaker(played);
  Screen screen(shown);
  AudioFeed audio;
  Camera camera;
  speaker.attach(link);
  screen.attach(link);
  audio.attach(link);
  camera.attach(link);
  wait_for_start();
  camera.start();
  audio.play(Clock::now(), kLength);
  // Reported before the memory, in the order in which resident_megabytes() reads.
  report("shown", shown.values());
  report("resident", {peak_resident_bytes()});
  // Keeps this side in the call until its Peer ends it, so the other side can finish its own run
  // undisturbed.
  wait_for_cue();
}

void answer() {
  const Library library;
  Listener listener;
  converse(Link(listener.accept()));
}

void dial() {
  const Library library;
  Link link;
  link.connect();
  converse(link);
}

const Role kCallee{"memory-callee", answer};
const Role kCaller{"memory-caller", dial};

double resident_megabytes(Peer& peer) {
  // Converts the count of distinct stamps into playing time; less than 9 s of pictures makes the
  // memory figure void.
  const PicturePeriod watched(peer.read_timeline("shown").size());
  if (watched < kLength - kMargin) throw std::runtime_error("a side saw too few pictures");
  return peer.read_value("resident") / 1e6;
}

}  // namespace

Figures measure_memory(const Stage& stage) {
  Call call(stage, kCallee, kCaller);
  // The heavier side counts. Each has its own output, so it does not matter which is read first.
  return {{"call_rss_mb", std::max(resident_megabytes(call.callee), resident_megabytes(call.caller))}};
}

}  // namespace qavra::bench
