// Large stream messages in one direction, as fast as they go. aiortc_ends.py does the same with the same numbers.
#include <atomic>
#include <thread>

#include "harness/link.h"
#include "measurements/measurements.h"

namespace qavra::bench {
namespace {

constexpr std::size_t kMessageBytes = 64 * 1024;
constexpr std::chrono::seconds kLength = 5s;

void pour() {
  const Library library;
  Link link;
  link.connect();
  wait_for_start();
  const std::vector<char> bytes(kMessageBytes);
  const QavraStreamMessage message{.data = bytes.data(), .len = bytes.size()};
  // The loop has no exit of its own: the flow lasts until `check` rejects an error or the process
  // ends.
  for (;;) {
    const QavraError error = qavra_conn_send_stream_message(link, kStream, &message);
    // A busy transport is the expected brake here: the same message is tried again after 1 ms.
    // Every other result goes to `check`.
    error == QAVRA_ERROR_TRANSPORT_BUSY ? std::this_thread::sleep_for(1ms) : check(error, "send a message");
  }
}

void drain() {
  const Library library;
  Listener listener;
  // The callback adds to this while the role's own thread resets and reads it.
  std::atomic<std::size_t> received = 0;
  const Link link(listener.accept(),
                  {.on_stream_message = [&](QavraConn*, const QavraOwnedBytes& message) { received += message.len; }});
  wait_for_start();
  std::this_thread::sleep_for(kMargin);
  // What came during the margin, while the flow was getting up to speed, is not counted.
  received = 0;
  const double start = now_ms();
  std::this_thread::sleep_for(kLength);
  // Divides by the time that really passed, since a sleep may last longer than asked.
  report("bytes_per_ms", {static_cast<double>(received) / (now_ms() - start)});
  wait_for_cue();
}

const Role kPour{"pour", pour};
const Role kDrain{"drain", drain};

// Bytes per millisecond are thousands of bytes per second: 250,000 of them make 250 MB/s.
double megabytes_per_second(Call call) { return call.callee.read_value("bytes_per_ms") / 1000; }

}  // namespace

Figures measure_throughput(const Stage& stage) {
  const double ours = megabytes_per_second({stage, kDrain, kPour});
  const double theirs = megabytes_per_second({stage, stage.aiortc_callee("drain"), stage.aiortc_caller("pour")});
  return {{"throughput_mb_s", ours}, {"aiortc_throughput_mb_s", theirs}};
}

}  // namespace qavra::bench
