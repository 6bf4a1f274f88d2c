// qavra-call, as its user sees it.
#include <gmock/gmock.h>

#include <csignal>
#include <memory>

#include "support/cloud_fixture.h"
#include "support/relay.h"
#include "support/sound_server.h"
#include "support/x_server.h"

namespace qavra::test {
namespace {

using namespace testing;

// QAVRA_BIN_DIR is joined to the text after it as adjacent string literals, so the build must
// define it, and QAVRA_TEST_BIN_DIR below, as a quoted string.
constexpr char kProgram[] = QAVRA_BIN_DIR "/qavra-call";
constexpr char kMinimal[] = QAVRA_TEST_BIN_DIR "/minimal";

// Reads on through the lines that mention "audio rendering" until one also reports 640x360 video.
// A line that has sound but no such picture is passed over, so the two may start at different
// times; the result is false once read_line_with gives no further line.
[[nodiscard]] bool plays_both(Process& side) {
  while (const auto line = side.read_line_with("audio rendering")) {
    if (line->find("video rendering, 640x360") != std::string::npos) return true;
  }
  return false;
}

TEST(Example, TwoProcessesSeeAndHearEachOtherThroughRealDevices) {
  const CloudFixture cloud;
  const SoundServer sound;
  const XServer screen;
  // Both processes get the same environment: the listener signs in with the secret, and the caller
  // uses the token.
  const Environment environment{{"QAVRA_CA_FILE", cloud.ca_file()},
                                {"QAVRA_CAMERA", "pattern"},
                                {"QAVRA_DEVICE_SECRET", CloudFixture::secret()},
                                {"QAVRA_TOKEN", CloudFixture::kToken}};
  Process listener({kProgram, "listen", CloudFixture::kDevice, "--endpoint", cloud.endpoint()}, environment);
  ASSERT_EQ(listener.read_line(), "Waiting for calls as device-1.");  // Nothing before it: no device is missing.

  // The listener outlives both passes, so the second caller also shows that a hang-up leaves it
  // ready for another call. Each pass ends its caller with a different signal.
  for (const int ending : {SIGINT, SIGTERM}) {
    Process caller({kProgram, "dial", CloudFixture::kDevice, "--endpoint", cloud.endpoint()}, environment);
    ASSERT_EQ(caller.read_line(), "Connected.");
    // The listener has a call at once, but a path to the caller only once the caller's media comes through it.
    ASSERT_EQ(listener.read_line(), "Accepted a call.");
    ASSERT_TRUE(listener.read_line_with("Connected."));
    ASSERT_TRUE(plays_both(caller) && plays_both(listener));
    // Each process opens one window. Both carry the device's name, which the caller dials and the
    // listener goes by. They are counted after both sides report video.
    EXPECT_THAT(screen.windows(), AllOf(SizeIs(2), Each(Field(&XWindow::title, "qavra-call: device-1"))));

    // The signal must act as a hang-up: the caller ends by itself with status 0 instead of being
    // killed.
    caller.signal(ending);
    EXPECT_EQ(caller.wait(), 0);
    // This reads the listener's output up to the end of the call, so that the next pass, which
    // expects an exact line, starts with "Accepted a call.".
    ASSERT_TRUE(listener.read_line_with("The peer hung up."));
  }
  listener.signal(SIGINT);
  EXPECT_EQ(listener.wait(), 0);
}

TEST(Example, TheListenerCallsACallThatBringsNoMediaAcceptedAndNeverConnected) {
  const CloudFixture cloud;
  const Environment environment{{"QAVRA_CA_FILE", cloud.ca_file()}, {"QAVRA_DEVICE_SECRET", CloudFixture::secret()}};
  // With --no-devices the test needs neither a sound server nor an X server.
  Process listener({kProgram, "listen", CloudFixture::kDevice, "--endpoint", cloud.endpoint(), "--no-devices"},
                   environment);
  ASSERT_TRUE(listener.read_line_with("Waiting for calls"));
  // The caller is a Python peer with its echo set to "0". The -B option keeps Python from writing
  // bytecode files into the source tree.
  Process caller({QAVRA_PYTHON, "-B", QAVRA_TESTS_DIR "/support/aiortc_peer.py", cloud.endpoint(), "call",
                  CloudFixture::kDevice, CloudFixture::kToken},
                 {{"QAVRA_CA_FILE", cloud.ca_file()}, {"QAVRA_TEST_ECHO", "0"}});
  ASSERT_TRUE(caller.read_line_with("open 2"));
  ASSERT_EQ(listener.read_line(), "Accepted a call.");
  caller.close_input();  // It hangs up, having sent nothing back.
  std::vector<std::string> lines;
  // Gathers what the listener says between the acceptance and the first line that starts with "The
  // ", such as "The peer hung up.". The loop also ends when no line comes, and an empty list
  // passes the check below.
  while (const auto line = listener.read_line()) {
    if (line->starts_with("The ")) break;
    lines.push_back(*line);
  }
  EXPECT_THAT(lines, Each(Not("Connected.")));
  listener.signal(SIGINT);
  EXPECT_EQ(listener.wait(), 0);
}

TEST(Example, SaysOnItsLastLineWhatFailedAndWhatToDo) {
  const CloudFixture cloud;
  const std::string& endpoint = cloud.endpoint();
  const std::string plain = "localhost:" + std::to_string(cloud.port());
  const Environment trusted{{"QAVRA_CA_FILE", cloud.ca_file()}};
  // Adds the trusted certificate to an environment, unless `trusting` is false. merge moves
  // entries out of its argument, so it gets a copy of `trusted`; a key that `more` already has
  // keeps its own value.
  const auto with = [&](Environment more, bool trusting = true) {
    if (trusting) more.merge(Environment(trusted));
    return more;
  };
  const Environment caller = with({{"QAVRA_TOKEN", CloudFixture::kToken}});
  const Environment device = with({{"QAVRA_DEVICE_SECRET", CloudFixture::secret()}});
  const auto call = [&](const std::string& arguments) { return std::string(kProgram) + " " + arguments; };
  const auto dial = [&](const std::string& peer) {
    return call("dial " + peer + " --no-devices --endpoint " + endpoint);
  };
  const std::string listen = call("listen device-1 --no-devices --endpoint " + endpoint);
  const auto minimal = [](const std::string& arguments) { return std::string(kMinimal) + " " + arguments; };
  // The common start of two TLS failures. What follows the semicolon depends on whether
  // QAVRA_CA_FILE is unset or names a file that cannot be read.
  const std::string untrusted = "the TLS handshake failed: The certificate is not correctly signed by the trusted CA; ";
  const std::string not_set = untrusted + "QAVRA_CA_FILE names the certificate to trust, and is not set";
  const std::string absent = "the device did not answer in 10 s: nobody is listening as it";
  // A port that was just free: nothing listens there.
  const int closed_port = ntohs(free_port_of("127.0.0.1").sin_port);
  const std::string refused = "the server refused the connection: nothing listens at localhost port " +
                              std::to_string(closed_port) + "; check the endpoint, and that the server is running";
  const std::string not_https = "takes an https:// URL, such as https://localhost:8443, not ";
  // In the rows below, status 0 goes with the help text and a listen that ran its time, 2 with
  // arguments or variables found wanting, and 1 with a failure while at work, which for minimal
  // includes a malformed endpoint.
  const struct {
    std::string command;
    Environment environment;
    int status;
    std::string last_line;
  } cases[] = {
      {call("--help"),
       {},
       0,
       "QAVRA_CA_FILE names the server's certificate, unless a public authority has signed that."},
      {call("ring device-1"), caller, 2, "qavra-call: say listen or dial, and a device. Try --help."},
      {call("dial device-1 --seconds soon"), caller, 2, "qavra-call: --seconds needs a positive number. Try --help."},
      {call("listen device-1"), trusted, 2, "qavra-call: set QAVRA_DEVICE_SECRET, or give --secret-file. Try --help."},
      {dial("device-1"), trusted, 2, "qavra-call: set QAVRA_TOKEN, or give --secret-file. Try --help."},
      {call("listen device-1 --secret-file /nonexistent"), trusted, 1,
       "qavra-call: cannot read a secret from /nonexistent"},
      {call("dial device-1 --endpoint " + plain), caller, 2,
       "qavra-call: --endpoint " + not_https + '"' + plain + "\". Try --help."},
      {call("dial device-1 --endpoint http://" + plain), caller, 2,
       "qavra-call: --endpoint " + not_https + "\"http://" + plain + "\". Try --help."},
      {dial("device-1"), with({{"QAVRA_TOKEN", "wrong"}}), 1,
       "qavra-call: cannot call device-1: the server says the access token is not valid (40101)"},
      {dial("device-1"), with({{"QAVRA_TOKEN", CloudFixture::kExpiredToken}}), 1,
       "qavra-call: cannot call device-1: the server says the access token has expired (40102)"},
      {dial("nobody"), caller, 1, "qavra-call: cannot call nobody: the server says no such peer (40401)"},
      {listen, with({{"QAVRA_DEVICE_SECRET", "wrong"}}), 1,
       "qavra-call: cannot listen as device-1: the server says the request is not signed by a known device (40100)"},
      {dial("device-1"), with({{"QAVRA_TOKEN", CloudFixture::kToken}}, false), 1,
       "qavra-call: cannot call device-1: " + not_set},
      {listen, with({{"QAVRA_DEVICE_SECRET", CloudFixture::secret()}}, false), 1,
       "qavra-call: cannot listen as device-1: " + not_set},
      {dial("device-1"),
       {{"QAVRA_TOKEN", CloudFixture::kToken}, {"QAVRA_CA_FILE", "/nonexistent.pem"}},
       1,
       "qavra-call: cannot call device-1: " + untrusted + "QAVRA_CA_FILE /nonexistent.pem cannot be read"},
      // Refused before any request: no server has said anything.
      {dial("device-1"), with({{"QAVRA_TOKEN", "two\tparts"}}), 1,
       "qavra-call: cannot call device-1: the access token is too long or holds a control character"},
      {dial("device-2"), caller, 1, "qavra-call: cannot call device-2: " + absent},
      {call("dial device-1 --no-devices --endpoint https://localhost:" + std::to_string(closed_port)), caller, 1,
       "qavra-call: cannot call device-1: " + refused},
      {call("listen device-1 --no-devices --endpoint https://localhost:" + std::to_string(closed_port)), device, 1,
       "qavra-call: cannot listen as device-1: " + refused},
      {listen + " --seconds 1", device, 0, "Stopped listening after 1 s."},

      {minimal(""), caller, 2, "usage: QAVRA_TOKEN=... minimal ENDPOINT DEVICE"},
      {minimal(endpoint + " device-1"), trusted, 2, "minimal: set QAVRA_TOKEN to an access token"},
      {minimal(endpoint + " device-2"), caller, 1, "minimal: the call to device-2 failed: " + absent},
      {minimal("https://localhost:" + std::to_string(closed_port) + " device-1"), caller, 1,
       "minimal: the call to device-1 failed: " + refused},
      {minimal(endpoint + " device-1"), with({{"QAVRA_TOKEN", CloudFixture::kToken}}, false), 1,
       "minimal: the call to device-1 failed: " + not_set},
      {minimal(plain + " device-1"), caller, 1,
       "minimal: the call to device-1 failed: the endpoint must be an https:// URL (or http://), of at most 127 "
       "characters"},
      {minimal(endpoint + " device-1"), with({{"QAVRA_TOKEN", "wrong"}}), 1,
       "minimal: the call to device-1 failed: the access token is not valid"},
  };
  // All at once: a call to a device that nobody listens as takes 10 s. Standard input stays open, as a terminal's.
  std::vector<std::unique_ptr<Process>> runs;
  // The shell sends standard error into standard output, so the last line is found whichever
  // stream the program wrote it to.
  for (const auto& c : cases)
    runs.push_back(std::make_unique<Process>(Command{"sh", "-c", c.command + " 2>&1"}, c.environment));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string output = runs[i]->read_to_end(90s);  // Two dozen programs at once, maybe under a sanitizer.
    // The output ends in a newline, so the search for the one before it starts at size - 2. In
    // "a\nbc\n" it starts at 3 and finds 1, which leaves "bc\n". With a single line rfind gives
    // npos, and npos + 1 is 0, so the whole output is taken; an empty output stays empty in the
    // same way.
    const std::string last_line = output.substr(output.rfind('\n', output.size() - 2) + 1);
    EXPECT_EQ(last_line, cases[i].last_line + "\n") << cases[i].command << "\n" << output;
    EXPECT_EQ(runs[i]->wait(), cases[i].status) << cases[i].command;
  }
}

}  // namespace
}  // namespace qavra::test
