// The delay and the processor time of a video call, beside those of its codec alone.
#include <cstdio>
#include <thread>

#include "measurements/measurements.h"
#include "media/bare_codec.h"
#include "media/format.h"
#include "media/sources.h"

namespace qavra::bench {
namespace {

constexpr std::chrono::seconds kLength = 18s;
/// How long the camera has been running when it is put on the call.
constexpr std::chrono::seconds kHeadStart = 1s;
constexpr Span kMeasured{kHeadStart + kMargin, kHeadStart + kMargin + kLength};

double steady_cpu_load() {
  std::this_thread::sleep_for(kMargin);
  const double load = cpu_load_over(kLength);
  std::this_thread::sleep_for(kMargin);
  return load;
}

void run_floor() {
  struct Floor {
    BareCodec codec;
    Values durations;
  } floor;
  const auto on_frame = [](QavraVideoVin*, const QavraVideoPixelFrame* picture, void* user_data) {
    auto& [codec, durations] = *static_cast<Floor*>(user_data);
    const double start = now_ms();
    codec.pass(*picture);
    durations.push_back(now_ms() - start);
  };
  const auto vin = make_vin();
  const QavraVideoIoConfig config{kWidth, kHeight, kFps, QAVRA_VIDEO_PIXEL_FORMAT_NV12};
  check(qavra_video_vin_open(vin.get(), &config, on_frame, &floor), "open the camera");
  check(qavra_video_vin_start(vin.get()), "start the camera");
  report("cpu", {steady_cpu_load()});
  check(qavra_video_vin_stop(vin.get()), "stop the camera");
  report("durations", floor.durations);
}

void send() {
  const Library library;
  Link link;
  link.connect();
  Recorder captured;
  Camera camera;
  camera.record(captured);
  wait_for_start();
  camera.start();
  std::this_thread::sleep_for(kHeadStart);
  camera.attach(link);
  report("cpu", {steady_cpu_load()});
  report("captured", captured.values());
}

void show() {
  const Library library;
  Listener listener;
  const Link link(listener.accept());
  Recorder shown;
  Screen screen(shown);
  screen.attach(link);
  wait_for_start();
  std::this_thread::sleep_for(kHeadStart);
  report("cpu", {steady_cpu_load()});
  report("shown", shown.values());
}

const Role kFloor{"video-floor", run_floor};
const Role kSender{"video-sender", send};
const Role kViewer{"video-viewer", show};

}  // namespace

Figures measure_video(const Stage& stage) {
  Peer floor(stage, kFloor);
  const double floor_load = floor.read_value("cpu");
  const Values durations = floor.read("durations");

  Call call(stage, kViewer, kSender);
  const double sender_load = call.caller.read_value("cpu");
  const double viewer_load = call.callee.read_value("cpu");
  const Values delay = delays(call.caller.read_timeline("captured"), call.callee.read_timeline("shown"), kMeasured);
  std::printf("  cores in use: floor %.3f, sender %.3f, viewer %.3f\n", floor_load, sender_load, viewer_load);
  return {{"video_floor_ms", median(durations)},
          {"video_p50_ms", median(delay)},
          {"video_p99_ms", percentile(delay, 99)},
          {"call_cpu_ratio", (sender_load + viewer_load) / floor_load}};
}

}  // namespace qavra::bench
