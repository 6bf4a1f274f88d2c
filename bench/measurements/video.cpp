// The delay and the processor time of video calls, beside those of the codec's work alone, taken by turns.
#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

#include "measurements/measurements.h"
#include "media/bare_codec.h"
#include "media/format.h"
#include "media/sources.h"
#include "support/files.h"

namespace qavra::bench {
namespace {

constexpr int kCalls = 5;
constexpr std::chrono::seconds kLength = 8s;
constexpr std::chrono::seconds kFloorLength = 4s;
// Leaves out the first margin of a call, in which the codecs and the network settle.
constexpr Span kMeasured{kMargin, kMargin + kLength};
// Nine tenths of the encoder's target rate, turned from kbit/s into Mbit/s. measure_video throws
// for a call below it.
constexpr double kLeastMbitPerSecond = 0.9 * kBitrateKbps / 1000;

/// The cores that the library's own threads kept busy, leaving out the codecs' and the application's: the threads of
/// FFmpeg and x264 take the name of the thread that made them, which is the decoding thread's or this program's.
double library_cores(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                     Clock::duration over) {
  double seconds = 0;
  // Goes by the threads alive at the end: one that started in between counts from zero, and one
  // that ended in between is left out. Threads that used 0.4 s together over 8 s make 0.05 cores.
  for (const auto& [name, total] : after) {
    if (name.starts_with("qavra-bench") || name == "qavra-dl-vdec") continue;
    seconds += total - (before.contains(name) ? before.at(name) : 0);
  }
  return seconds / std::chrono::duration<double>(over).count();
}

/// Loads for the measured span: all the process's threads, and the library's own.
Values measured_loads() {
  std::this_thread::sleep_for(kMargin);
  // The two samples by thread enclose the measurement of the whole load, so that both values stand
  // for the same stretch of time.
  const auto before = cpu_by_thread();
  const double load = cpu_load_over(kLength);
  return {load, library_cores(before, cpu_by_thread(), kLength)};
}

// Passes pictures through the bare codec at the pace of a live source, not as fast as it can, so
// that its load can be compared with that of a call. The load is taken on a thread of its own
// while this one works.
void run_floor() {
  const Scene scene;
  BareCodec codec;
  Values durations;
  const Clock::time_point start = Clock::now();
  auto load = std::async(std::launch::async, cpu_load_over, kFloorLength);
  for (PicturePeriod due{0}; due < kFloorLength; ++due) {
    // Waits for a time counted from the start, so that the work on one picture does not push back
    // all those after it.
    std::this_thread::sleep_until(start + due);
    // Fetching the picture from the scene is part of the duration.
    const double begun = now_ms();
    const QavraVideoPixelFrame picture = scene.picture(due.count());
    codec.pass(picture);
    durations.push_back(now_ms() - begun);
  }
  report("cpu", {load.get()});
  report("durations", durations);
}

void send() {
  const Library library;
  Link link;
  link.connect();
  LiveVideo video;
  video.attach(link);
  wait_for_start();
  // Runs beside `play`, which keeps this thread busy: the loads wait one margin and then cover the
  // 8 s of kMeasured.
  auto loads = std::async(std::launch::async, measured_loads);
  // Plays one margin longer than measured, so that the end of the video does not fall into the
  // loads.
  video.play(Clock::now(), kMeasured.end + kMargin);
  report("cpu", loads.get());
  report("taken", video.taken());
}

void show() {
  const Library library;
  Listener listener;
  const Link link(listener.accept());
  Recorder shown;
  Screen screen(shown);
  screen.attach(link);
  // Written by the frame callback and read by the thread that measures.
  std::atomic<std::uint64_t> bytes = 0;
  const auto on_frame = [](QavraConn*, const QavraConnReceivedMediaFrame* frame, void* counted) {
    *static_cast<std::atomic<std::uint64_t>*>(counted) += frame->length;
  };
  check(qavra_conn_set_received_media_frame_callback(link, on_frame, &bytes), "count the bytes");
  wait_for_start();
  auto loads = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(kMargin);
    const std::uint64_t before = bytes;
    Values measured = measured_loads();
    measured.push_back(static_cast<double>(bytes - before) * 8 / 1e6 / Milliseconds(kLength).count() * 1000);
    return measured;
  });
  report("cpu", loads.get());
  // The pictures are reported only after the cue, which take_call gives once the sender has
  // reported all it took.
  wait_for_cue();
  report("shown", shown.values());
}

const Role kFloor{"video-floor", run_floor};
const Role kSender{"video-sender", send};
const Role kViewer{"video-viewer", show};

struct Floor {
  Values durations;
  double load;
};

struct OneCall {
  Values delays;
  double anchor;  // The delay of the first picture shown, which a self-timed output keeps.
  double load;    // Of both ends.
  double library_load;
  double mbit_per_second;
};

Floor take_floor(const Stage& stage, const test::Environment& scene) {
  Peer floor(stage, kFloor, scene);
  // Read first because run_floor reports it first. The members of Floor stand the other way round,
  // so reading both inside the braces would reverse the order.
  const double load = floor.read_value("cpu");
  return {floor.read("durations"), load};
}

// Runs one call and joins what its two ends report. The loads come before the cue and the shown
// pictures after it, so these reads must keep their order.
OneCall take_call(const Stage& stage, const test::Environment& scene) {
  Call call(stage, kViewer, kSender, scene, scene);
  // Holds the load of all threads and then that of the library's own. The viewer's values have the
  // received Mbit/s as a third.
  const Values sender = call.caller.read("cpu");
  const Values viewer = call.callee.read("cpu");
  const Timeline taken = call.caller.read_timeline("taken");
  call.callee.cue();
  const Timeline shown = call.callee.read_timeline("shown");
  if (shown.empty()) throw std::runtime_error("no picture was shown");
  // The timeline runs by stamp, so this is the earliest picture shown, even if it lies before
  // kMeasured. `at` throws if the sender did not report that stamp.
  const auto& [first_stamp, first_shown] = *shown.begin();
  return {.delays = delays(taken, shown, kMeasured),
          .anchor = first_shown - taken.at(first_stamp),
          .load = sender[0] + viewer[0],
          .library_load = sender[1] + viewer[1],
          .mbit_per_second = viewer[2]};
}

}  // namespace

Figures measure_video(const Stage& stage) {
  const test::TempDir dir;
  make_scene(dir / "scene.nv12");
  // The floor and both ends of the call get the same scene, so that their codecs have the same
  // work.
  const test::Environment scene{{kSceneVariable, dir / "scene.nv12"}};

  Values durations, floor_loads, p50s, p99s, anchors, ratios, library_loads;
  // Floor and call alternate, so that a slow change in the machine's speed or load touches both
  // alike.
  for (int turn = 0; turn < kCalls; ++turn) {
    const Floor floor = take_floor(stage, scene);
    durations.insert(durations.end(), floor.durations.begin(), floor.durations.end());
    floor_loads.push_back(floor.load);
    const OneCall call = take_call(stage, scene);
    // Starved video would make codecs and network look cheaper than they are, so such a call ends
    // the whole measurement.
    if (call.mbit_per_second < kLeastMbitPerSecond) {
      throw std::runtime_error("the video arrived at only " + std::to_string(call.mbit_per_second) + " Mbit/s");
    }
    p50s.push_back(median(call.delays));
    p99s.push_back(percentile(call.delays, 99));
    anchors.push_back(call.anchor);
    // Set against the floor of the same turn, not an average: 1.5 cores for the call and 0.5 for
    // the floor give 3.
    ratios.push_back(call.load / floor.load);
    library_loads.push_back(call.library_load);
    std::printf(
        "  call %d: p50 %.1f ms, p99 %.1f ms, first picture %.1f ms, %.2f Mbit/s; floor %.1f ms; cores: "
        "call %.3f, floor %.3f, the library's own %.3f\n",
        turn + 1, p50s.back(), p99s.back(), anchors.back(), call.mbit_per_second, median(floor.durations), call.load,
        floor.load, call.library_load);
  }
  // The floor's median is over the pictures of all turns together, while the calls are first
  // summed up one by one. For p99 the worst call counts, for the rest the middle one.
  return {{"video_floor_ms", median(durations)},
          {"video_p50_ms", median(p50s)},
          {"video_p99_ms", *std::ranges::max_element(p99s)},
          {"video_anchor_ms", median(anchors)},
          {"call_cpu_ratio", median(ratios)},
          {"call_library_cores", median(library_loads)}};
}

}  // namespace qavra::bench
