// One encoded stream to many viewers, each a process of its own.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>

#include "measurements/measurements.h"
#include "media/sources.h"

namespace qavra::bench {
namespace {

constexpr int kFew = 4;
constexpr int kMany = 32;
/// Three times the clip.
constexpr std::chrono::seconds kLength = 9s;
/// A picture shown later than this is as good as lost.
constexpr std::chrono::milliseconds kDeadline = 100ms;

void broadcast(int viewers) {
  const Library library;
  VideoFeed feed;
  Listener listener;
  // A deque never moves its elements, which matters because each Link has registered its own
  // address.
  std::deque<Link> links;
  while (std::ssize(links) < viewers) feed.attach(links.emplace_back(listener.accept()));
  wait_for_start();
  // The load is taken on another thread while this one plays, so it covers the sending itself.
  auto load = std::async(std::launch::async, cpu_load_over, kLength);
  feed.play(Clock::now(), kLength);
  report("cpu", {load.get()});
  report("submitted", feed.submitted());
  // Keeps the connections open while the last pictures travel. No second cue is sent; the process
  // ends with its Peer.
  wait_for_cue();
}

/// It decodes and shows what it gets, as a viewer does.
void view() {
  const Library library;
  Recorder shown;
  Link link;
  Screen screen(shown);
  // Attached before connecting, so that the screen is in place when pictures start to come.
  screen.attach(link);
  link.connect();
  report("ready");
  // For a viewer the cue means the end of the broadcast, not its start.
  wait_for_cue();
  report("shown", shown.values());
}

const Role kToFew{"fanout-to-few", [] { broadcast(kFew); }};
const Role kToMany{"fanout-to-many", [] { broadcast(kMany); }};
const Role kViewer{"fanout-viewer", view};

struct Broadcast {
  double delivered;
  double load_per_viewer;
};

Broadcast hold_broadcast(const Stage& stage, const Role& role, int count) {
  Peer sender(stage, role);
  // The sender must be listening before a viewer dials, and it reports "ready" only after
  // accepting the full count.
  sender.read("listening");
  std::deque<Peer> viewers;
  while (std::ssize(viewers) < count) viewers.emplace_back(stage, kViewer).read("ready");
  sender.read("ready");
  std::this_thread::sleep_for(kMargin);
  sender.cue();
  const double load = sender.read_value("cpu");
  const Timeline submitted = sender.read_timeline("submitted");
  // Lets the last pictures arrive before the viewers are asked for their records.
  std::this_thread::sleep_for(kMargin);

  double arrived = 0;
  for (Peer& viewer : viewers) {
    viewer.cue();
    const Values delay = delays(submitted, viewer.read_timeline("shown"), {0s, kLength});
    // Lost pictures have an infinite delay, so they fail the deadline just as late ones do.
    arrived += std::ranges::count_if(delay, [](double ms) { return ms <= kDeadline.count(); });
  }
  std::printf("  cores in use for %d viewers: %.3f\n", count, load);
  // With 4 viewers, 270 pictures and 1053 arrivals in time, the share delivered is 0.975.
  return {arrived / count / submitted.size(), load / count};
}

}  // namespace

Figures measure_fanout(const Stage& stage) {
  const Broadcast few = hold_broadcast(stage, kToFew, kFew);
  const Broadcast many = hold_broadcast(stage, kToMany, kMany);
  // Below 1 when a viewer costs less in the large broadcast than in the small one.
  return {{"fanout_32_delivered", many.delivered}, {"fanout_32_cpu_ratio", many.load_per_viewer / few.load_per_viewer}};
}

}  // namespace qavra::bench
