// qavra-call, as its user sees it.
#include <gmock/gmock.h>

#include <csignal>

#include "support/cloud_fixture.h"
#include "support/sound_server.h"
#include "support/x_server.h"

namespace qavra::test {
namespace {

using namespace testing;

constexpr char kProgram[] = QAVRA_BIN_DIR "/qavra-call";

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
  const Environment environment{{"QAVRA_CA_FILE", cloud.ca_file()},
                                {"QAVRA_CAMERA", "pattern"},
                                {"QAVRA_DEVICE_SECRET", CloudFixture::secret()},
                                {"QAVRA_TOKEN", CloudFixture::kToken}};
  Process listener({kProgram, "listen", CloudFixture::kDevice, "--endpoint", cloud.endpoint()}, environment);
  ASSERT_EQ(listener.read_line(), "Waiting for calls as device-1.");  // Nothing before it: no device is missing.

  for (const int ending : {SIGINT, SIGTERM}) {
    Process caller({kProgram, "dial", CloudFixture::kDevice, "--endpoint", cloud.endpoint()}, environment);
    ASSERT_EQ(caller.read_line(), "Connected.");
    // The listener has a call at once, but a path to the caller only once the caller's media comes through it.
    ASSERT_EQ(listener.read_line(), "Accepted a call.");
    ASSERT_TRUE(listener.read_line_with("Connected."));
    ASSERT_TRUE(plays_both(caller) && plays_both(listener));
    EXPECT_THAT(screen.windows(), AllOf(SizeIs(2), Each(Field(&XWindow::title, "qavra-call: device-1"))));

    caller.signal(ending);
    EXPECT_EQ(caller.wait(), 0);
    ASSERT_TRUE(listener.read_line_with("The peer hung up."));
  }
  listener.signal(SIGINT);
  EXPECT_EQ(listener.wait(), 0);
}

TEST(Example, TheListenerCallsACallThatBringsNoMediaAcceptedAndNeverConnected) {
  const CloudFixture cloud;
  const Environment environment{{"QAVRA_CA_FILE", cloud.ca_file()}, {"QAVRA_DEVICE_SECRET", CloudFixture::secret()}};
  Process listener({kProgram, "listen", CloudFixture::kDevice, "--endpoint", cloud.endpoint(), "--no-devices"},
                   environment);
  ASSERT_TRUE(listener.read_line_with("Waiting for calls"));
  Process caller({QAVRA_PYTHON, "-B", QAVRA_TESTS_DIR "/support/aiortc_peer.py", cloud.endpoint(), "call",
                  CloudFixture::kDevice, CloudFixture::kToken},
                 {{"QAVRA_CA_FILE", cloud.ca_file()}, {"QAVRA_TEST_ECHO", "0"}});
  ASSERT_TRUE(caller.read_line_with("open 2"));
  ASSERT_EQ(listener.read_line(), "Accepted a call.");
  caller.close_input();  // It hangs up, having sent nothing back.
  std::vector<std::string> lines;
  while (const auto line = listener.read_line()) {
    if (line->starts_with("The ")) break;
    lines.push_back(*line);
  }
  EXPECT_THAT(lines, Each(Not("Connected.")));
  listener.signal(SIGINT);
  EXPECT_EQ(listener.wait(), 0);
}

TEST(Example, NamesWhatIsWrong) {
  const CloudFixture cloud;
  const struct {
    std::string arguments;
    int status;
    std::string message;
  } cases[] = {
      {"--help", 0, "Usage: qavra-call listen"},
      {"ring device-1", 2, "say listen or dial"},
      {"dial device-1 --seconds soon", 2, "--seconds needs a positive number"},
      {"listen device-1", 2, "set QAVRA_DEVICE_SECRET"},
      {"listen device-1 --secret-file /nonexistent", 1, "cannot read a secret from /nonexistent"},
      {"dial device-1 --no-devices --endpoint " + cloud.endpoint(), 1, "cannot call the peer: "},
  };
  for (const auto& [arguments, status, message] : cases) {
    const RunResult result = run({"sh", "-c", kProgram + (" " + arguments) + " 2>&1"},
                                 {{"QAVRA_CA_FILE", cloud.ca_file()}, {"QAVRA_TOKEN", CloudFixture::kExpiredToken}});
    EXPECT_THAT(result, FieldsAre(status, HasSubstr(message))) << arguments;
  }
}

TEST(Example, SaysWhyTheServerRefusedOrCouldNotBeReached) {
  const CloudFixture cloud;
  const std::string endpoint = " --no-devices --endpoint " + cloud.endpoint();
  const struct {
    std::string arguments;
    Environment environment;
    std::string reason;
    std::string error = "QAVRA_ERROR_TRANSPORT_SERVER_ERROR (6018)";
  } cases[] = {
      {"dial device-1", {{"QAVRA_TOKEN", "wrong"}}, "code=40101 reason=\"the access token is not valid\""},
      {"dial device-1", {{"QAVRA_TOKEN", CloudFixture::kExpiredToken}}, "the access token has expired"},
      {"dial nobody", {{"QAVRA_TOKEN", CloudFixture::kToken}}, "code=40401 reason=\"no such peer\""},
      {"listen device-1", {{"QAVRA_DEVICE_SECRET", "wrong"}}, "the request is not signed by a known device"},
      {"dial device-1",
       {{"QAVRA_TOKEN", CloudFixture::kToken}, {"QAVRA_CA_FILE", "/nonexistent.pem"}},
       "QAVRA_CA_FILE /nonexistent.pem cannot be read"},
      // Refused before any request: no server has said anything.
      {"dial device-1",
       {{"QAVRA_TOKEN", "two\tparts"}},
       "the access token is too long or holds a control character",
       "QAVRA_ERROR_INVALID_ARGUMENT (6000)"},
  };
  for (auto [arguments, environment, reason, error] : cases) {
    environment.emplace("QAVRA_CA_FILE", cloud.ca_file());  // Unless the case has its own.
    const RunResult result = run({"sh", "-c", kProgram + (" " + arguments + endpoint) + " 2>&1"}, environment);
    EXPECT_EQ(result.status, 1) << arguments;
    // The codes stay as they were; the server's reason comes beside them.
    EXPECT_THAT(result.output, AllOf(HasSubstr(reason), HasSubstr(error))) << arguments;
  }
}

}  // namespace
}  // namespace qavra::test
