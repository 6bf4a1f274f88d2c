// How long a new process waits for its first call to a device that has just started, and for the first picture of it,
// which the device's camera takes once the call is there. The cloud has run since the first call.
#include <future>

#include "measurements/measurements.h"
#include "media/sources.h"

namespace qavra::bench {
namespace {

constexpr int kCalls = 15;

/// A device that has just started, and starts its camera for the call.
void serve() {
  const Library library;
  Camera camera;
  Listener listener;
  const Link link(listener.accept());
  camera.attach(link);
  camera.start();
  wait_for_cue();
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
  Values connected;
  Values shown;
  for (int call = 0; call < kCalls; ++call) {
    Peer device(stage, kDevice);
    device.read("listening");
    Peer caller(stage, kCaller);
    connected.push_back(caller.read_value("connected"));
    shown.push_back(caller.read_value("shown"));
    device.cue();
    caller.wait_for_exit();
  }
  return {{"connect_ms", median(connected)}, {"first_picture_ms", median(shown)}};
}

}  // namespace qavra::bench
