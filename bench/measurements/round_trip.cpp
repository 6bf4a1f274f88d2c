// The round trip of a small command. aiortc_ends.py does the same with the same numbers.
#include <array>
#include <future>

#include "harness/link.h"
#include "measurements/measurements.h"

namespace qavra::bench {
namespace {

constexpr std::size_t kCommandBytes = 200;
constexpr std::size_t kRoundTrips = 5000;

// Sends the payload just as it came, so the same 200 bytes travel back and forth.
void send_command(QavraConn* conn, const QavraOwnedBytes& payload) {
  const QavraConnCommand command{QAVRA_FIRST_APPLICATION_COMMAND, payload.data, payload.len};
  check(qavra_conn_send_command(conn, &command), "send a command");
}

void echo() {
  const Library library;
  Listener listener;
  const Link link(listener.accept(), {.on_command = send_command});
  wait_for_start();
  // The link has to stay open until the pinging side is done.
  wait_for_cue();
}

void ping() {
  const Library library;
  Values round_trips;
  double sent = 0;
  std::promise<void> done;
  const auto send_timed = [&](QavraConn* conn, const QavraOwnedBytes& payload) {
    // Taken before the call, so that the cost of sending is part of the round trip.
    sent = now_ms();
    send_command(conn, payload);
  };
  // Only one command is under way at a time, so a single `sent` is enough: each answer is timed
  // first and then triggers the next command. All that the callback refers to is declared before
  // the link and so outlives it.
  Link link({.on_command = [&](QavraConn* conn, const QavraOwnedBytes& payload) {
    round_trips.push_back(now_ms() - sent);
    // The 5000th answer sends nothing more, so the promise is set just once.
    round_trips.size() < kRoundTrips ? send_timed(conn, payload) : done.set_value();
  }});
  link.connect();
  wait_for_start();
  std::array<char, kCommandBytes> bytes{};
  send_timed(link, {bytes.data(), bytes.size()});
  // The callback fills round_trips, so it may be read only after the promise is set.
  done.get_future().wait();
  report("round_trips", round_trips);
}

const Role kEcho{"echo", echo};
const Role kPing{"ping", ping};

// Owns its call, so that one pair of peers is gone before the next is measured.
double median_round_trip(Call call) { return median(call.caller.read("round_trips")); }

}  // namespace

Figures measure_round_trip(const Stage& stage) {
  const double ours = median_round_trip({stage, kEcho, kPing});
  const double theirs = median_round_trip({stage, stage.aiortc_callee("echo"), stage.aiortc_caller("ping")});
  return {{"command_rtt_ms", ours}, {"aiortc_rtt_ms", theirs}};
}

}  // namespace qavra::bench
