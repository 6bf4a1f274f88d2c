/*
 * Makes whole WebRTC calls through a signalling server that each test starts for itself, and
 * checks what both ends see. The ends are `Peer` and `Answerer` objects in this process, an echo
 * program, or an aiortc script, so the library is tested against itself and against another
 * implementation. `Call` fetches an address and a token for each role, and `expect_echoes` serves
 * as the proof that a call works. `HostileServer` takes the place of the signalling server to
 * break its rules, and `RelayedCall` sends a call through a relay.
 */
#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <sstream>

#include "qxrtc/peer.h"
#include "support/cloud_fixture.h"
#include "support/relay.h"
#include "support/scoped_env.h"

namespace qavra::test {
namespace {

using testing::HasSubstr;
using Seen = Peer::Seen;

constexpr std::size_t kMegabyte = 1'000'000;
constexpr std::size_t kAiortcMaxMessageSize = 65536;  // What aiortc announces.
constexpr auto kDevice = CloudFixture::kDevice;

// The text depends only on `size` and `seed`. The seed is raised by one because this generator
// treats 0 as 1, which would give the first two seeds the same text.
std::string noise(std::size_t size, unsigned seed) {
  std::minstd_rand random(seed + 1);
  std::string block(4099, '\0');  // A prime, so that no misplaced slice or packet can match.
  for (char& byte : block) byte = static_cast<char>(random() >> 8);
  std::string text;
  while (text.size() < size) text += block;
  text.resize(size);
  return text;
}

/// Sends a small, an empty and a large message on each channel of a peer whose other end echoes.
void expect_echoes(const Peer& peer, std::size_t large = kMegabyte) {
  ASSERT_TRUE(peer.wait_for_channels());
  // Lets the check run again on a peer that has already received messages: only those after this
  // count are compared.
  const std::size_t earlier = peer.message_count();
  // Kept per channel, since order is expected within a channel but not between them.
  std::map<std::string, std::vector<std::string>> sent, echoed;
  unsigned count = 0;
  for (const std::size_t size : {std::size_t{200}, std::size_t{0}, large}) {
    for (const char* label : {"0", "1", "2"}) {
      ASSERT_EQ(peer.send(label, sent[label].emplace_back(noise(size, count++))), WEBRTC_OK);
    }
  }
  ASSERT_TRUE(peer.wait_for_messages(earlier + count));
  const auto messages = peer.get(&Seen::messages);
  for (const auto& [label, message] : std::span(messages).subspan(earlier)) echoed[label].push_back(message);
  // Not EXPECT_EQ, which would print megabytes on a failure.
  EXPECT_TRUE(echoed == sent);
}

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives the figure in kB after a label of six characters, so "VmRSS: 2048 kB"
    // yields 2'097'152. `stoull` skips the blanks and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

/// A signalling server with the certificate of `cloud` that upgrades every connection and then breaks the rules as
/// `mode` says (tests/support/hostile_signalling_server.py has the modes).
class HostileServer {
 public:
  HostileServer(const CloudFixture& cloud, const std::string& mode)
      : process_({QAVRA_PYTHON, QAVRA_TESTS_DIR "/support/hostile_signalling_server.py",
                  std::filesystem::path(cloud.ca_file()).parent_path().string(), mode}),
        access_{"wss://127.0.0.1:" + process_.read_line().value(), "token"} {}

  const SignalAccess& access() const { return access_; }
  /// The next line that holds `word`.
  std::optional<std::string> next(const std::string& word, std::chrono::milliseconds patience = kDeadline) {
    return process_.read_line_with(word, patience);
  }

  /// After a flood: the client closed with `code` before it had taken a few MB.
  void expect_cut_off(const std::string& what, const std::string& code) {
    // The line has the form "sent <bytes> close <code>", which the four reads below take apart.
    const auto line = next("sent");
    ASSERT_TRUE(line) << what;
    std::istringstream words(*line);
    std::string sent, close, closed_with;
    std::size_t bytes = 0;
    words >> sent >> bytes >> close >> closed_with;
    EXPECT_EQ(closed_with, code) << what;
    EXPECT_LT(bytes, 16 * kMegabyte) << what;
  }

 private:
  // Must stay before `access_`, whose initialiser reads the port from the first line that this
  // process prints.
  Process process_;
  SignalAccess access_;
};

class Call : public testing::Test {
 protected:
  explicit Call(const CloudOptions& options = {}) : cloud_(options) {}

  // The listening role proves itself with the device's secret, any other role with a token.
  Command python(const char* script, const std::string& role) const {
    return {QAVRA_PYTHON,
            "-B",
            std::string(QAVRA_TESTS_DIR "/support/") + script,
            cloud_.endpoint(),
            role,
            kDevice,
            role == "listen" ? CloudFixture::secret() : CloudFixture::kToken};
  }

  // The script prints the address and the token separated by white space. If it prints nothing,
  // both stay empty.
  SignalAccess access(const std::string& role) const {
    SignalAccess found;
    std::istringstream(output_of(python("cloud_client.py", role))) >> found.address >> found.token;
    return found;
  }

  Command echo_device() const {
    const auto [address, token] = access("listen");
    return {QAVRA_TEST_BIN_DIR "/qxrtc_echo_device", address, token, kDevice};
  }

  CloudFixture cloud_;
  // After `cloud_`, whose certificate file it names. It makes the library in this process trust
  // the test's server, and so do child processes that inherit the environment.
  ScopedEnv trust_{"QAVRA_CA_FILE", cloud_.ca_file()};
};

TEST_F(Call, TwoProcessesExchangeMessagesAndSeeTheClose) {
  Process device(echo_device());
  const SignalAccess caller_access = access("call");
  // Puts the default in place, so that the call at the end, which returns the previous handler,
  // shows whether the library has changed it.
  std::signal(SIGPIPE, SIG_DFL);
  Peer caller(caller_access, kDevice, {});
  expect_echoes(caller);
  caller.destroy();
  EXPECT_EQ(device.read_line(), "event -8");
  EXPECT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the library changed the host's signal handling";
}

TEST_F(Call, AiortcAnswers) {
  Process device(python("aiortc_peer.py", "listen"));
  Peer caller(access("call"), kDevice, {});
  ASSERT_TRUE(caller.wait_for_channels());
  // One byte more than the other end has announced is refused locally, without ending the call.
  EXPECT_EQ(caller.send("1", std::string(kAiortcMaxMessageSize + 1, 'x')), WEBRTC_ERROR_INVALID_ARGUMENT);
  expect_echoes(caller, kAiortcMaxMessageSize);
  webrtc_dc_close(caller.channel("1"));
  EXPECT_EQ(device.read_line_with("closed"), "closed 1");
  // The script ends its side when its input closes.
  device.close_input();
  EXPECT_EQ(caller.wait_for_event(), WEBRTC_EVENT_PEER_CLOSED);
}

TEST_F(Call, AiortcCalls) {
  // The device listens before the script is started, so that the call finds someone to answer.
  Answerer device(access("listen"), kDevice);
  Process caller(python("aiortc_peer.py", "call"));
  expect_echoes(device.peer(), kAiortcMaxMessageSize);
  device.peer().destroy();
  EXPECT_TRUE(caller.read_line_with("closed"));
}

TEST_F(Call, NothingLargerThanThePeerTakesIsSentAndTheCallGoesOn) {
  const SignalAccess caller_access = access("call");
  Answerer device(access("listen"), kDevice, {.echo = true});
  const std::string announced = "a=max-message-size:" + std::to_string(WEBRTC_MAX_MESSAGE_SIZE);
  // Each pair holds the text put in place of the announced line and the limit that must follow. A
  // stated size counts as it is, a missing line means the standard's default of 65536, and 0 means
  // that the other end sets no limit, which leaves the library's own.
  for (const auto& [replacement, limit] : {std::pair{"a=max-message-size:262144", std::size_t{262144}},
                                           {"", std::size_t{65536}},
                                           {"a=max-message-size:0", std::size_t{WEBRTC_MAX_MESSAGE_SIZE}}}) {
    // If the announced line were not there, `replace` would throw, so the test cannot pass with an
    // unchanged description.
    const auto announce = [&](std::string& sdp) { sdp.replace(sdp.find(announced), announced.size(), replacement); };
    Peer caller(caller_access, kDevice, {.tamper = announce});
    ASSERT_TRUE(caller.wait_for_channels());
    EXPECT_EQ(caller.send("2", std::string(limit + 1, 'x')), WEBRTC_ERROR_INVALID_ARGUMENT) << limit;
    // Capped at a megabyte to keep the third case short. The first two cases send exactly the
    // limit.
    const std::string largest = noise(std::min(limit, kMegabyte), 1);
    ASSERT_EQ(caller.send("2", largest), WEBRTC_OK);
    ASSERT_EQ(caller.send("0", "small"), WEBRTC_OK);
    ASSERT_TRUE(caller.wait_for_messages(2));
    std::map<std::string, std::string> echoed;
    for (const auto& [label, message] : caller.get(&Seen::messages)) echoed[label] = message;
    EXPECT_TRUE(echoed["2"] == largest) << limit;
    EXPECT_EQ(echoed["0"], "small");
    EXPECT_EQ(caller.get(&Seen::event), std::nullopt);
  }
}

TEST_F(Call, OversizedIncomingMessageFailsTheConnection) {
  Process device(python("aiortc_peer.py", "listen"));
  Peer caller(access("call"), kDevice, {});
  ASSERT_TRUE(device.read_line_with("open"));
  // Tells the script how many bytes to send: one more than the library takes.
  device.write_line(std::to_string(WEBRTC_MAX_MESSAGE_SIZE + 1));
  ASSERT_TRUE(wait_until([&] { return caller.get(&Seen::event); }, 4 * kDeadline));
  EXPECT_EQ(caller.get(&Seen::event), WEBRTC_EVENT_PROTOCOL_ERROR);
  // No part of the oversized message may have been delivered.
  EXPECT_EQ(caller.message_count(), 0);
}

TEST_F(Call, ProcessExitsDuringTrafficAndTellsItsPeer) {
  Process device(echo_device());
  Peer caller(access("call"), kDevice, {});
  ASSERT_TRUE(caller.wait_for_channels());
  // Declared after `caller`, so it is joined before `caller` goes. The loop ends by itself once
  // the closed connection makes `send` fail.
  const std::jthread sender([&] {
    while (caller.send("2", std::string(20'000, 'v')) == WEBRTC_OK) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(caller.wait_for_messages(10));
  // Asks the device to exit while messages are still streaming in. It must leave with code 0 and
  // still tell the caller.
  device.close_input();
  EXPECT_EQ(device.wait(), 0);
  EXPECT_EQ(caller.wait_for_event(), WEBRTC_EVENT_PEER_CLOSED);
  caller.destroy();
}

TEST_F(Call, KilledPeerIsNoticedAndAnIdleOneIsNot) {
  const SignalAccess caller_access = access("call");
  Process survivor(echo_device());
  // Carries no messages while the other call dies, to show that silence from the application is
  // not taken for a dead peer.
  Peer idle(caller_access, kDevice, {});
  ASSERT_TRUE(idle.wait_for_channels());

  Answerer device(access("listen"), kDevice);
  Process victim(python("aiortc_peer.py", "call"));
  ASSERT_TRUE(device.peer().wait_for_channels());
  // SIGKILL leaves the process no chance to say goodbye, so only its silence can give it away.
  victim.signal(SIGKILL);
  EXPECT_EQ(device.peer().wait_for_event(), WEBRTC_EVENT_PEER_SILENT);
  EXPECT_EQ(device.peer().send("0", "late"), WEBRTC_ERROR_CLOSED);

  EXPECT_EQ(idle.get(&Seen::event), std::nullopt);
  EXPECT_EQ(idle.send("0", "still there"), WEBRTC_OK);
  EXPECT_TRUE(idle.wait_for_messages(1));
}

TEST_F(Call, ConnectionsOutliveTheServerAndTheListenerReturns) {
  const SignalAccess caller_access = access("call");
  Answerer device(access("listen"), kDevice, {.echo = true});
  Peer first(caller_access, kDevice, {});
  ASSERT_TRUE(first.wait_for_channels());

  EXPECT_EQ(cloud_.stop(), 0);
  // The server only sets calls up: messages still flow while it is down.
  expect_echoes(first);
  cloud_.start();
  // Succeeds only if the listener has linked itself to the restarted server again.
  Peer second(caller_access, kDevice, {});
  ASSERT_TRUE(second.wait_for_channels());

  device.stop_listening();
  Peer third(caller_access, kDevice, {.timeout_ms = 300});
  // Nobody listens any more, so this call runs into its 300 ms, and the device must have counted
  // only the first two.
  EXPECT_TRUE(third.wait_for_signal(WEBRTC_SIGNAL_TIMEOUT));
  EXPECT_EQ(device.call_count(), 2);
  expect_echoes(second);
  EXPECT_FALSE(first.get(&Seen::signals).contains(WEBRTC_SIGNAL_TIMEOUT));
}

TEST_F(Call, WrongFingerprintIsRefusedByEitherEnd) {
  const auto forge = [](std::string& sdp) {
    // "sha-256 " is eight characters long, so this is the first digit of the fingerprint. The swap
    // changes it whatever it was and keeps the text well formed.
    char& digit = sdp.at(sdp.find("sha-256 ") + 8);
    digit = digit == '0' ? '1' : '0';
  };
  const SignalAccess caller_access = access("call");
  const SignalAccess device_access = access("listen");
  const auto attempt = [&](const Peer::Options& caller_options, const Peer::Options& device_options) {
    Answerer device(device_access, kDevice, device_options);
    Peer caller(caller_access, kDevice, caller_options);
    // Whichever end was given the forged text, both must report the failure, and no channel may
    // have opened on either.
    for (const Peer* end : {&caller, &device.peer()}) {
      EXPECT_EQ(end->wait_for_event(), WEBRTC_EVENT_PROTOCOL_ERROR);
      EXPECT_TRUE(end->get(&Seen::channels).empty());
    }
  };
  attempt({.tamper = forge}, {});
  cloud_.stop();  // The second call must not ring at the first listener's closing link.
  cloud_.start();
  attempt({}, {.tamper = forge});
}

TEST_F(Call, SignallingNeedsTheRightTokenAndAVerifiedServer) {
  const SignalAccess good = access("call");
  const auto error_of = [](const SignalAccess& access) {
    Peer caller(access, kDevice, {});
    EXPECT_TRUE(caller.wait_for_signal(WEBRTC_SIGNAL_ERROR));
    return caller.get(&Seen::signal_error);
  };
  // A token for the listening role does not entitle its holder to call.
  EXPECT_THAT(error_of(access("listen")), HasSubstr("401"));

  // A second server with a certificate of its own, which is not in the file that this test trusts.
  const CloudFixture stranger;
  EXPECT_THAT(error_of({"wss://" + stranger.host() + "/v1/signal", good.token}), HasSubstr("certificate"));
  // The trusted certificate, under a name that it does not hold.
  EXPECT_THAT(error_of({"wss://other.localhost:" + std::to_string(cloud_.port()) + "/v1/signal", good.token}),
              HasSubstr("certificate"));

  // An unencrypted address and a token with a line break are refused at once with a null handle,
  // not later through a callback.
  for (const SignalAccess& bad : {SignalAccess{"ws://" + cloud_.host(), good.token}, {good.address, "a\r\nb: c"}}) {
    EXPECT_EQ(webrtc_signal_call(bad.address.c_str(), bad.token.c_str(), "client", kDevice, "v=0", nullptr, nullptr, 0,
                                 0, 0, nullptr),
              nullptr);
  }

  // Overrides the fixture's setting for the rest of the test, so access that was good a moment ago
  // now fails on the certificate.
  const ScopedEnv no_extra_roots("QAVRA_CA_FILE", "");
  EXPECT_THAT(error_of(good), HasSubstr("certificate"));
}

TEST_F(Call, SignallingTrustsTheSystemsRoots) {
  Command command{
      "unshare", "-rm", "sh", "-c",
      R"(mount --bind "$QAVRA_CA_FILE" /etc/ssl/certs/ca-certificates.crt && QAVRA_CA_FILE= exec "$0" "$@")"};
  // With `sh -c`, the first argument after the script becomes `$0` and the others `$@`, so the
  // script replaces itself with the echo device. The mount is made in a namespace of its own and
  // leaves the system's certificates untouched for everyone else.
  std::ranges::copy(echo_device(), std::back_inserter(command));
  const Process device(command);
  Peer caller(access("call"), kDevice, {});
  expect_echoes(caller);
}

TEST_F(Call, SignallingReadsAMessageThatCameWithTheUpgrade) {
  HostileServer server(cloud_, "eager");
  Peer caller(server.access(), kDevice, {});
  // The server's message arrives in the same read as the end of the upgrade reply; it would be
  // lost if the bytes after the reply were thrown away.
  ASSERT_TRUE(caller.wait_for_signal(WEBRTC_SIGNAL_ERROR));
  EXPECT_EQ(caller.get(&Seen::signal_error), "eager");
}

TEST_F(Call, SignallingDropsAMessageALittlePastTheLimitAndGoesOn) {
  HostileServer server(cloud_, "large");
  Peer caller(server.access(), kDevice, {});
  ASSERT_TRUE(caller.wait_for_signal(WEBRTC_SIGNAL_ERROR));
  // The error that follows the dropped message must come through, which shows that the link has
  // survived it.
  EXPECT_EQ(caller.get(&Seen::signal_error), "after a large one");
}

TEST_F(Call, SignallingCutsOffAMessageWithoutEndOrAFloodOfPingsAndTheRestGoesOn) {
  Process device(echo_device());
  // An ordinary call that stays up through all the floods and must still echo afterwards.
  Peer call(access("call"), kDevice, {});
  ASSERT_TRUE(call.wait_for_channels());
  // Measured with one call already up, so the difference at the end shows what the floods have
  // left behind.
  const std::size_t resident = resident_bytes();

  struct Flood {
    std::string mode, code, error;
  };
  const Flood floods[] = {
      {"fragments", "1009", "a message from the peer is too large"},
      {"empty", "1009", "a message from the peer has too many empty fragments"},
      // Each asks for a pong, which the client would keep for a server that reads nothing.
      {"pings", "1008", "the peer sends too many pings"},
  };
  for (const auto& [mode, code, error] : floods) {
    {
      HostileServer server(cloud_, mode);
      const Answerer listener(server.access(), kDevice);
      server.expect_cut_off("listener, " + mode, code);
      // The first "upgraded" line came before "sent" and has been read past, so this one belongs
      // to a new link.
      EXPECT_TRUE(server.next("upgraded")) << "the listener comes back, " << mode;
    }
    // A fresh server, because the caller must meet the same flood on its own. Unlike the listener,
    // it reports the reason as an error and does not try again.
    HostileServer server(cloud_, mode);
    Peer caller(server.access(), kDevice, {});
    server.expect_cut_off("caller, " + mode, code);
    ASSERT_TRUE(caller.wait_for_signal(WEBRTC_SIGNAL_ERROR)) << mode;
    EXPECT_THAT(caller.get(&Seen::signal_error), HasSubstr(error)) << mode;
  }
  // Six floods have run by now, a listener and a caller for each mode, and together they may have
  // left less than 64 MB.
  EXPECT_LT(resident_bytes(), resident + 64 * kMegabyte);
  expect_echoes(call);
}

TEST_F(Call, ListenerBacksOffFromAServerThatTakesItsLinkAndBreaksIt) {
  HostileServer server(cloud_, "bad-frame");
  const Answerer listener(server.access(), kDevice);
  std::vector<double> times;
  // Collects link times until they span three seconds, however many links that takes.
  while (times.empty() || times.back() - times.front() < 3) {
    const auto line = server.next("upgraded", 10s);
    ASSERT_TRUE(line) << "the listener gave up";
    times.push_back(std::stod(line->substr(line->find(' '))));
  }
  // The wait doubles from 50-100 ms, so the seventh link comes 3.15 s after the first at the earliest.
  EXPECT_LE(times.size() - 1, 6);
  // From 100 ms the waits are 100, 200, 400, 800 and 1600, which pass three seconds at the fifth.
  // Asking for only three leaves room for a slow machine.
  EXPECT_GE(times.size() - 1, 3);
}

TEST_F(Call, LargestMessagePassesWithoutHoldingUpOtherChannels) {
  Answerer device(access("listen"), kDevice);
  Peer caller(access("call"), kDevice, {});
  ASSERT_TRUE(caller.wait_for_channels());
  const std::string largest = noise(WEBRTC_MAX_MESSAGE_SIZE, 0);
  EXPECT_EQ(caller.send("2", largest + 'x'), WEBRTC_ERROR_INVALID_ARGUMENT);

  // Sent from a callback, which keeps the library from draining the queue in between.
  std::vector<int32_t> results;
  run_on_library_thread([&] {
    // The first message occupies channel 2, so even one more byte there is refused as busy, while
    // channel 1 still accepts its own.
    results = {webrtc_dc_send(caller.channel("2"), largest.data(), largest.size()),
               webrtc_dc_send(caller.channel("2"), "x", 1), webrtc_dc_send(caller.channel("1"), "audio", 5)};
  });
  EXPECT_THAT(results, testing::ElementsAre(WEBRTC_OK, WEBRTC_ERROR_BUSY, WEBRTC_OK));

  ASSERT_TRUE(device.peer().wait_for_messages(2));
  const auto messages = device.peer().get(&Seen::messages);
  // The short message was queued after the large one but arrives before it, so the large one must
  // have been sent in pieces with room between them.
  EXPECT_EQ(messages[0].first, "1");
  EXPECT_TRUE(messages[1].second == largest);
  // Nothing may still be counted as waiting, neither from the large message nor from the refused
  // byte.
  EXPECT_EQ(webrtc_dc_get_buffered_amount(caller.channel("2")), 0);
}

TEST_F(Call, LargeMessagesOnManyChannelsDoNotFillTheWindow) {
  Answerer device(access("listen"), kDevice);
  Peer caller(access("call"), kDevice, {});
  ASSERT_TRUE(caller.wait_for_channels());
  webrtc_create_data_channel(caller.connection(), "3");
  // Close to the largest size allowed. A message is handed over only when it is complete, so the
  // receiver may have to hold parts of several at once.
  const std::string message = noise(WEBRTC_MAX_MESSAGE_SIZE - kMegabyte, 0);
  // Queued from one callback, so that all four are waiting before the first can drain.
  run_on_library_thread([&] {
    for (const char* label : {"0", "1", "2", "3"}) EXPECT_EQ(caller.send(label, message), WEBRTC_OK);
  });
  ASSERT_TRUE(device.peer().wait_for_messages(4));
  for (const auto& [label, received] : device.peer().get(&Seen::messages)) EXPECT_TRUE(received == message) << label;
}

TEST_F(Call, MessagesSentBeforeDestroyArriveBeforeTheClose) {
  Answerer device(access("listen"), kDevice);
  Peer caller(access("call"), kDevice, {});
  ASSERT_TRUE(caller.wait_for_channels());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(caller.send("0", noise(2000, i)), WEBRTC_OK);
  // Neither closing the channels nor destroying the peer straight afterwards may discard what is
  // still queued.
  for (const char* label : {"0", "1", "2"}) webrtc_dc_close(caller.channel(label));
  caller.destroy();
  EXPECT_EQ(device.peer().wait_for_event(), WEBRTC_EVENT_PEER_CLOSED);
  EXPECT_EQ(device.peer().message_count(), 20);
}

TEST_F(Call, NoCallbackFollowsADestroyDuringTraffic) {
  Answerer device(access("listen"), kDevice, {.echo = true});
  const SignalAccess caller_access = access("call");
  run_on_threads(6, [&](int index) {
    // Even threads destroy the peer from inside its own message callback, odd ones from a separate
    // thread while callbacks may be running.
    const bool from_callback = index % 2 == 0;
    // Declared before `caller`, whose callbacks read it. It is set only after `destroy` has
    // returned, so a callback that sees it true has come too late.
    std::atomic<bool> destroyed = false;
    const auto on_message = [&](Peer& self) {
      std::this_thread::sleep_for(200us);  // A destroy that does not wait for us gets ahead here.
      EXPECT_FALSE(destroyed);
      if (!from_callback || self.message_count() < 30) return;
      self.destroy();
      destroyed = true;
    };
    Peer caller(caller_access, kDevice, {.on_message = on_message});
    ASSERT_TRUE(caller.wait_for_channels());
    const std::jthread destroyer([&] {
      if (from_callback || !caller.wait_for_messages(30)) return;
      caller.destroy();
      destroyed = true;
    });
    int32_t result = WEBRTC_OK;
    // Sends on the three channels in turn until the destroy makes it fail, so traffic is flowing
    // when that happens.
    for (int i = 0; result == WEBRTC_OK; ++i) result = caller.send(std::to_string(i % 3), std::string(8000, 'm'));
    EXPECT_THAT(result, testing::AnyOf(WEBRTC_ERROR_CLOSED, WEBRTC_ERROR_INVALID_HANDLE));

    ASSERT_TRUE(wait_until([&] { return destroyed.load(); }));
    const int callbacks = caller.get(&Seen::callbacks);
    // Waiting until the device has seen all six calls close gives a late callback time to show up
    // before the count is compared.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(device.peer(i).wait_for_event(), WEBRTC_EVENT_PEER_CLOSED);
    EXPECT_EQ(caller.get(&Seen::callbacks), callbacks);
  });
}

// `Relay` is the first base, so it is running before `Call` starts the cloud that refers to it,
// and it ends last.
class RelayedCall : private Relay, public Call, public testing::WithParamInterface<std::string> {
 protected:
  RelayedCall() : Call({.ice_servers = {ice_server("localhost", GetParam())}, .relay_only = true}) {}
};

TEST_P(RelayedCall, CarriesMessages) {
  Process device(echo_device());
  Peer caller(access("call"), kDevice, {});
  expect_echoes(caller);
  // The part before the bar must be a relay candidate, so a call that went directly fails here
  // even though its echoes arrived.
  EXPECT_THAT(caller.get(&Seen::selected_pair), testing::MatchesRegex(".* typ relay .*\\|.*"));
}

// The parameter doubles as the test's name suffix, so values must be plain letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Turn, RelayedCall, testing::Values("udp", "tcp"), [](const auto& test) { return test.param; });

}  // namespace
}  // namespace qavra::test
