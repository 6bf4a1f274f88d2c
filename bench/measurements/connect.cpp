// How long a new process waits for its first call, and for the first picture of it.
#include <future>

#include "measurements/measurements.h"
#include "media/sources.h"

namespace qavra::bench {
namespace {

constexpr int kCalls = 15;

/// A device whose camera is running already.
void serve() {
  const Library library;
  Camera camera;
  camera.start();
  Listener listener;
  for (int call = 0; call < kCalls; ++call) {
    const Link link(listener.accept());
    camera.attach(link);
    wait_for_cue();
  }
}

void dial() {
  const Library library;
  Link link;
  std::promise<double> first_picture;
  std::once_flag once;
  Screen screen([&](std::int64_t) { std::call_once(once, [&] { first_picture.set_value(now_ms()); }); });
  screen.attach(link);

  const double start = now_ms();
  link.connect();
  const double connected = now_ms();
  const double shown = first_picture.get_future().get();
  report("connected", {connected - start});
  report("shown", {shown - start});
}

const Role kDevice{"connect-device", serve};
const Role kCaller{"connect-caller", dial};

}  // namespace

Figures measure_connect(const Stage& stage) {
  Peer device(stage, kDevice);
  device.read("listening");
  Values connected;
  Values shown;
  for (int call = 0; call < kCalls; ++call) {
    Peer caller(stage, kCaller);
    connected.push_back(caller.read_value("connected"));
    shown.push_back(caller.read_value("shown"));
    device.cue();
    caller.wait_for_exit();
  }
  return {{"connect_ms", median(connected)}, {"first_picture_ms", median(shown)}};
}

}  // namespace qavra::bench
