// Two processes, through qavra-cloud over TLS and the real WebRTC library.

#include <gmock/gmock.h>

#include "engine/reports.h"
#include "support/cloud_fixture.h"

namespace qavra::engine {
namespace {

using namespace testing;
using test::CloudFixture;

class Peer {
 public:
  explicit Peer(const CloudFixture& cloud)
      : process_({QAVRA_TEST_BIN_DIR "/engine_peer", cloud.endpoint()}, cloud.environment()) {}

  /// Also brings out what a sanitizer found in that process.
  ~Peer() {
    process_.close_input();
    EXPECT_EQ(process_.wait(), 0);
  }

  void tell(const std::string& command) { process_.write_line(command); }
  std::string next() { return process_.read_line().value_or("(nothing)"); }

  std::string ask(const std::string& command) {
    tell(command);
    return next();
  }

  std::vector<std::string> next(size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count && (lines.empty() || lines.back() != "(nothing)")) lines.push_back(next());
    return lines;
  }

 private:
  test::Process process_;
};

class Peers : public Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(device_.ask("start " + CloudFixture::credential()), "event [] 0");
    ASSERT_EQ(caller_.ask("start"), "event [] 0");
  }

  static std::string connect(const std::string& token = CloudFixture::kToken,
                             const char* device = CloudFixture::kDevice) {
    return std::string("connect ") + device + " " + token;
  }

  void call(const std::string& command) {
    ASSERT_EQ(caller_.ask(command), "connected 0");
    ASSERT_EQ(device_.next(), "accepted");
  }

  static void hang_up(Peer& first, Peer& second) {
    ASSERT_EQ(first.ask("disconnect"), "disconnected");
    ASSERT_EQ(second.next(), "error -40008");
    ASSERT_EQ(second.ask("disconnect"), "disconnected");
  }

  void talk_both_ways() {
    const std::string picture = reports::large_payload();
    const std::vector<std::string> everything{
        "command [hello] 8193",
        "key_frame 7",
        "subscribe_video 7",
        "unsubscribe_video 7",
        "subscribe_audio 7",
        "unsubscribe_audio 7",
        "message [note] 1 0 0 10",
        "audio [sound] 2 3 3 20",
        "video [" + reports::describe(picture.data(), picture.size()) + "] 3 66 1 30"};
    for (Peer* peer : {&caller_, &device_}) peer->tell("send");
    for (Peer* peer : {&caller_, &device_})
      ASSERT_THAT(peer->next(everything.size()), UnorderedElementsAreArray(everything));
  }

  CloudFixture cloud_;
  Peer device_{cloud_};
  Peer caller_{cloud_};
};

TEST_F(Peers, TalkHangUpAndCallAgainFromTheCache) {
  EXPECT_EQ(caller_.ask(connect("")), "refused -40011");
  ASSERT_NO_FATAL_FAILURE(call(connect()));
  ASSERT_NO_FATAL_FAILURE(talk_both_ways());
  ASSERT_NO_FATAL_FAILURE(hang_up(caller_, device_));

  ASSERT_NO_FATAL_FAILURE(call(connect("")));
  ASSERT_NO_FATAL_FAILURE(talk_both_ways());
  ASSERT_NO_FATAL_FAILURE(hang_up(device_, caller_));
  EXPECT_EQ(caller_.ask("disconnect"), "refused -40002");
}

TEST_F(Peers, ADeviceStartsStopsAndStartsAgainWithoutDisturbingACall) {
  ASSERT_NO_FATAL_FAILURE(call(connect()));
  const std::string start = "start " + CloudFixture::credential(CloudFixture::kSecondDevice);
  EXPECT_EQ(caller_.ask(start), "event [] 0");
  EXPECT_EQ(caller_.ask("stop"), "event [] 1");
  EXPECT_EQ(caller_.ask(start), "event [] 0");
  EXPECT_EQ(device_.ask("stop"), "event [] 1");
  ASSERT_NO_FATAL_FAILURE(talk_both_ways());

  EXPECT_EQ(device_.ask(connect(CloudFixture::kToken, CloudFixture::kSecondDevice)), "connected 0");
  EXPECT_EQ(caller_.next(), "accepted");
}

TEST_F(Peers, TheCloudRefusesAWrongSecretOrToken) {
  EXPECT_THAT(caller_.ask(std::string("start ") + CloudFixture::kSecondDevice + ",wrong"),
              MatchesRegex("refused [0-9]+"));
  EXPECT_EQ(caller_.ask(connect("wrong")), "refused -40012");
}

TEST_F(Peers, DisconnectAndExitWhileOtherThreadsSend) {
  for (Peer* peer : {&caller_, &device_}) peer->tell("flood");
  const auto call_until_flooded = [&] {
    ASSERT_NO_FATAL_FAILURE(call(connect()));
    for (Peer* peer : {&caller_, &device_}) ASSERT_EQ(peer->next(), "flooded");
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_NO_FATAL_FAILURE(call_until_flooded());
    ASSERT_NO_FATAL_FAILURE(hang_up(caller_, device_));
    ASSERT_NO_FATAL_FAILURE(call_until_flooded());
    ASSERT_NO_FATAL_FAILURE(hang_up(device_, caller_));
  }
  call_until_flooded();
}

}  // namespace
}  // namespace qavra::engine
