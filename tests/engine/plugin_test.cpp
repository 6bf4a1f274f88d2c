// The engine's API and its plug-in, over a double of the WebRTC library.

#include <dlfcn.h>
#include <gmock/gmock.h>

#include <filesystem>

#include "engine/fake_rtc.h"
#include "engine/qxtrp/candidate.h"
#include "engine/qxtrp/qxtrp.h"
#include "engine/reports.h"
#include "engine/service_replies.h"
#include "support/files.h"
#include "support/scripted_server.h"

namespace qavra::engine {
namespace {

using namespace testing;
using test::ScriptedServer;
using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr uint8_t kAac = 3;
constexpr uint8_t kH264 = 66;
constexpr webrtc_turn_info kNoServers{};

TEST(Loader, RefusesALibraryThatLacksAFunctionAndCanTryAgain) {
  EXPECT_EQ(qxtrp_loader_init(QAVRA_TEST_BIN_DIR "/libincomplete_qxrtc.so"), -1);
  EXPECT_FALSE(qxtrp_loader_is_loaded());
  EXPECT_EQ(qxtrp_loader_init(kHollowLibrary), 0);
  EXPECT_TRUE(qxtrp_loader_is_loaded());
}

TEST(Loader, LooksBesideItsOwnLibraryAndNotInTheWorkingDirectory) {
  const test::TempDir dir;
  for (const char* place : {"installed", "planted"}) {
    fs::create_directory(dir / place);
    fs::copy_file(kHollowLibrary, fs::path(dir / place) / "libqxrtc.so");
  }
  fs::copy_file(QAVRA_TEST_BIN_DIR "/libloader_host.so", dir / "installed/host.so");
  fs::current_path(dir / "installed");
  void* const host = dlopen("./host.so", RTLD_NOW);
  ASSERT_TRUE(host) << dlerror();
  fs::current_path(dir / "planted");

  std::string status;
  reinterpret_cast<void (*)(std::string*)>(dlsym(host, "load_sibling"))(&status);
  EXPECT_THAT(status, MatchesRegex("Loaded: /.*/installed/(\\./)?libqxrtc.so"));
}

TEST(Candidate, KeepsTheDefaultOfWhatIsMissingOrTooLong) {
  EXPECT_THAT(parse_candidate(R"({"sdpMLineIndex" :  2,"candidate": "candidate:1 udp","sdpMid":"0"})"),
              FieldsAre("candidate:1 udp", "0", 2));
  EXPECT_THAT(parse_candidate(R"({"candidate":")" + std::string(512, 'c') + R"(","sdpMid":"0"})"),
              FieldsAre("", "0", -1));
  EXPECT_THAT(parse_candidate(R"({"sdpMLineIndex":null,"sdpMid":"unended)"), FieldsAre("", "", 0));
  EXPECT_THAT(parse_candidate(R"("candidate")"), FieldsAre("", "", -1));
}

TEST(EngineStart, RefusesWhatItCannotUse) {
  reports::sink = [](auto, const std::string& line) { ADD_FAILURE() << line; };
  EXPECT_EQ(QaVraStart(nullptr, nullptr), QAVRA_E_INVALID_PARAMETER);
  EXPECT_EQ(QaVraStart(nullptr, &reports::kCallbacks), QAVRA_E_NOT_INITIALIZED);
  FakeRtc::install();
  fake.failing = {"create_pc_factory"};
  EXPECT_EQ(QaVraInit(), 0);
  EXPECT_THAT(fake.calls, ElementsAre("init 524288", "signal_init", _, "create_pc_factory", "signal_uninit", "uninit"));

  ScriptedServer service;
  ASSERT_EQ(QaVraSetOption(QAVRA_OPT_SERVICE_ENDPOINT, service.url().c_str(), 0), 0);
  for (const std::string& url : {"wss://host"s, "https://host\r\nX: y"s, "https://" + std::string(120, 'h')}) {
    EXPECT_EQ(QaVraSetOption(QAVRA_OPT_SERVICE_ENDPOINT, url.c_str(), 0), QAVRA_E_INVALID_PARAMETER);
  }
  EXPECT_EQ(QaVraSetOption(QAVRA_OPT_SECRET_KEY, std::string(64, 'k').c_str(), 0), QAVRA_E_INVALID_PARAMETER);
  EXPECT_EQ(QaVraStart("camera", &reports::kCallbacks), QAVRA_E_NO_SECRET_KEY);
  EXPECT_EQ(QaVraStart("a\r\nX: y,secret", &reports::kCallbacks), QAVRA_E_INVALID_PARAMETER);
  for (const std::string& token : {"t\r\nX: y"s, std::string(616, 't')}) {
    EXPECT_EQ(QaVraConnect("peer", token.c_str(), reports::on_completion, nullptr), QAVRA_E_INVALID_PARAMETER);
  }

  // The endpoint is still the first one, but without the library nothing can listen or call.
  service.will_reply_ok(route_reply());
  EXPECT_EQ(QaVraStart("camera,secret", &reports::kCallbacks), kPluginFailed);
  service.will_reply_ok(route_reply());
  EXPECT_EQ(QaVraConnect("peer", "token", reports::on_completion, nullptr), QAVRA_E_LACK_OF_RESOURCE);
}

class FakeEngine : public Test {
 protected:
  void SetUp() override {
    reports::sink = [this](_qavra_conn* conn, const std::string& line) {
      if (conn) conn_ = conn;
      reports_.push_back(line);
    };
    FakeRtc::install();
    QaVraInit();
    QaVraSetOption(QAVRA_OPT_SERVICE_ENDPOINT, service_.url().c_str(), 0);
    ASSERT_EQ(QaVraStart(nullptr, &reports::kCallbacks), 0);
    ASSERT_THAT(reports(), ElementsAre("event [] 0"));
    fake.calls.clear();
  }

  std::vector<std::string> reports() { return std::exchange(reports_, {}); }

  void dial() {
    service_.will_reply_ok(route_reply(60));
    ASSERT_EQ(QaVraConnect("peer", "token", reports::on_completion, nullptr), 0);
  }

  void connect() {
    dial();
    fake.finish_sdp("offer");
    fake.channels.clear();
    for (const char* label : {"0", "1", "2"}) fake.open_channel(label);
    ASSERT_THAT(reports(), ElementsAre("connected 0"));
  }

  void listen() {
    service_.will_reply_ok(route_reply());
    ASSERT_EQ(QaVraStart("camera,secret", &reports::kCallbacks), 0);
    reports();
  }

  static void ring() {
    fake.signal_listener("call", "offer");
    fake.signal_session("turn", &kNoServers);
  }

  int send_video(uint8_t stream, uint8_t flags, uint32_t size = 1) {
    const QAVRAFRAMEINFO info{stream, kH264, flags, 0, 0, size};
    return QaVraSendVideoStream(conn_, &info, std::string(size, 'v').data());
  }

  ScriptedServer service_;
  _qavra_conn* conn_ = nullptr;
  std::vector<std::string> reports_;
};

TEST_F(FakeEngine, WritesTheDocumentedBytes) {
  connect();
  const QAVRAFRAMEINFO message{1, kMediaMessage, 0, 0, 0, 0};
  const QAVRAFRAMEINFO audio{2, kAac, 3, 9, 0x01020304, 2};
  const QAVRAFRAMEINFO video{3, kH264, kFrameFlagKey, 0, 0xfffffffe, 3};
  const QAVRAFRAMEINFO unknown{1, 200, 0, 0, 0, 0};
  EXPECT_EQ(QaVraSendMessageStream(conn_, &message, nullptr), 0);
  EXPECT_EQ(QaVraSendAudioStream(conn_, &audio, "xy"), 0);
  EXPECT_EQ(QaVraSendVideoStream(conn_, &video, "xyz"), 0);
  EXPECT_EQ(QaVraSendCommand(conn_, 0x12345678, "hi", 2), 0);
  EXPECT_EQ(QaVraSendCommand(conn_, 0x2000, nullptr, 5), 0);
  for (const auto request :
       {QaVraRequestKeyFrame, QaVraSubscribeVideo, QaVraUnsubscribeVideo, QaVraSubscribeAudio, QaVraUnsubscribeAudio}) {
    EXPECT_EQ(request(conn_, 7), 0);
  }
  for (const int result : {QaVraSendMessageStream(conn_, &unknown, ""), QaVraSendAudioStream(conn_, &video, "xyz"),
                           QaVraSendVideoStream(conn_, &audio, "xy"), QaVraSendAudioStream(conn_, &audio, nullptr),
                           QaVraSendCommand(conn_, 0x1fff, "", 0)}) {
    EXPECT_EQ(result, QAVRA_E_INVALID_PARAMETER);
  }
  EXPECT_THAT(fake.channels[0].sent, ElementsAre("\x78\x56\x34\x12hi"s, "\0\x20\0\0"s, "\0\4\0\0\7"s, "\2\4\0\0\7"s,
                                                 "\4\4\0\0\7"s, "\6\4\0\0\7"s, "\x08\4\0\0\7"s));
  EXPECT_THAT(fake.channels[1].sent, ElementsAre("\1\0\0\0\0\0\0\0\0\0\0\0"s, "\2\3\3\x09\1\2\3\4\0\0\0\2xy"s));
  EXPECT_THAT(fake.channels[2].sent, ElementsAre("\3\x42\1\0\xff\xff\xff\xfe\0\0\0\3xyz"s));
}

TEST_F(FakeEngine, ReadsWellFormedMessagesAndDropsTheRest) {
  connect();
  const std::tuple<int, std::string, std::string> cases[] = {
      {0, "\0\x20\0\0hi"s, "command [hi] 8192"},
      {0, "\0\4\0\0"s, "key_frame 0"},
      {0, "\1\4\0\0\7"s, "key_frame 7"},
      {0, "\x09\4\0\0\2more"s, "unsubscribe_audio 2"},
      {0, "\x0a\4\0\0\2"s, ""},
      {0, "\0\x20\0"s, ""},
      {1, "\1\0\0\0\0\0\1\0\0\0\0\0"s, "message [] 1 0 0 256"},
      {2, "\2\x40\3\0\0\0\0\1\0\0\0\1xy"s, "audio [x] 2 64 3 1"},
      {1, "\3\x41\1\0\0\0\0\0\0\0\0\2xy"s, "video [xy] 3 65 1 0"},
      {1, "\1\0\0\0\0\0\0\0\0\0\0"s, ""},
      {1, "\1\0\0\0\0\0\0\0\0\0\0\1"s, ""},
      {2, "\1\x42\0\0\0\0\0\0\xff\xff\xff\xf8x"s, ""},
      {2, "\1\x80\0\0\0\0\0\0\0\0\0\0"s, ""},
      {2, "", ""},
  };
  for (const auto& [channel, message, report] : cases) {
    receive(fake.channels[channel], message);
    EXPECT_THAT(reports(), ElementsAreArray(&report, !report.empty())) << to_hex(message);
  }
}

TEST_F(FakeEngine, VideoResumesWithAKeyFrameAfterAnyFrameThatWasNotSent) {
  connect();
  EXPECT_EQ(send_video(3, 0), QAVRA_E_BUSY);
  EXPECT_EQ(send_video(3, kFrameFlagKey, 600000), 0);
  EXPECT_EQ(send_video(19, 0), 0);
  EXPECT_EQ(send_video(4, 0), QAVRA_E_BUSY);
  EXPECT_EQ(send_video(3, 0, 507892), 0);
  EXPECT_EQ(send_video(3, 0, 507893), QAVRA_E_BUSY);
  EXPECT_EQ(send_video(3, 0), QAVRA_E_BUSY);

  for (const uint8_t refused : {uint8_t{0}, kFrameFlagKey}) {
    EXPECT_EQ(send_video(3, kFrameFlagKey), 0);
    fake.send_result = WEBRTC_ERROR_BUSY;
    EXPECT_EQ(send_video(3, refused), QAVRA_E_BUSY);
    fake.send_result = WEBRTC_OK;
    EXPECT_EQ(send_video(3, 0), QAVRA_E_BUSY);
  }
}

TEST_F(FakeEngine, CompletesAtTheThirdChannelAndLosesNoEarlierMessage) {
  dial();
  fake.finish_sdp("offer");
  receive(fake.open_channel("0"), "\0\x20\0\0hello"s);
  for (const char* label : {"3", "x2", "1", "1"}) fake.open_channel(label);
  fake.pass_time(kConnectTimeoutMs - 1);
  EXPECT_THAT(reports(), IsEmpty());
  fake.open_channel("2");
  fake.pass_time(1);
  EXPECT_THAT(reports(), ElementsAre("connected 0", "command [hello] 8192"));
}

TEST_F(FakeEngine, ACallerThatLacksAChannelTimesOut) {
  dial();
  fake.finish_sdp("offer");
  for (const char* label : {"0", "1", "3"}) fake.open_channel(label);
  fake.pass_time(kConnectTimeoutMs - 1);
  EXPECT_THAT(reports(), IsEmpty());
  fake.pass_time(1);
  EXPECT_THAT(reports(), ElementsAre("failed -40005"));
  fake.finish_closes();
  EXPECT_EQ(fake.live_objects, 0);
}

TEST_F(FakeEngine, TheCallerConfiguresItsServersBeforeItAppliesTheOffer) {
  const webrtc_turn_server servers[] = {
      {0, "relay", "user", "pass", 3478, WEBRTC_SERVER_KIND_TURN, WEBRTC_SERVER_TRANSPORT_TCP, 1, "192.0.2.1"},
      {0, "stun", "", "", 19302}};
  const webrtc_turn_info turn{2, servers};
  dial();
  fake.finish_sdp("offer");
  fake.signal_session("turn", &turn);
  fake.signal_session("answer", "answer");
  fake.signal_session("candidate", R"({"candidate":"no media id"})");
  fake.signal_session("candidate", R"({"candidate":"c","sdpMid":"0"})");
  std::erase_if(fake.calls, [](auto& call) { return call.starts_with("qavra_") || call.starts_with("get_"); });
  EXPECT_THAT(
      fake.calls,
      ElementsAreArray(
          {"create_peer_connection", "create_data_channel 0", "create_data_channel 1", "create_data_channel 2",
           "create_sdp", "signal_call wss://signal ticket client peer offer 10000 0 0", "set_server_ext_data 1",
           "config_add_ice_server turn:relay:3478?transport=tcp user pass", "add_turn_server_ip 192.0.2.1",
           "config_add_ice_server stun:stun:19302?transport=udp  ", "config_set_tcp_candidate_policy 0",
           "set_configuration", "set_local_sdp offer 0", "set_remote_sdp answer 1", "add_ice_candidate c 0 -1"}));
}

TEST_F(FakeEngine, TimesOutOnceWithTheCodeOfTheFurthestStage) {
  static std::string log;
  QaVraLogSetCallback([](const char* line, uint32_t) { log += line; }, nullptr);
  listen();
  const auto call = [&] { dial(), fake.pass_time(60000), fake.finish_sdp("offer"); };  // The offer starts the clock.
  const auto answer = [&] { ring(), fake.finish_sdp("answer"), reports(); };
  const std::tuple<std::function<void()>, int, int, const char*> cases[] = {
      {call, 0, QXTRP_E_TIMEOUT_CALL_SENT, "failed -40005"}, {call, 1, QXTRP_E_TIMEOUT_GATHERING, "failed -40005"},
      {call, 2, QXTRP_E_TIMEOUT_CHECKING, "failed -40005"},  {answer, 0, QXTRP_E_TIMEOUT_ANSWER_SENT, "error -40005"},
      {answer, 2, QXTRP_E_TIMEOUT_CHECKING, "error -40005"},
  };
  for (const auto& [begin, progress, code, report] : cases) {
    log.clear();
    begin();
    if (progress >= 1) fake.pc.on_ice_gathering_state(fake.pc.context, WEBRTC_GATHERING_STATE_GATHERING);
    if (progress >= 2) fake.pc.on_ice_connection_state(fake.pc.context, WEBRTC_ICE_STATE_CHECKING);
    fake.pass_time(kConnectTimeoutMs - 1);
    EXPECT_THAT(reports(), IsEmpty());
    fake.pass_time(1);
    fake.pc.on_ice_connection_state(fake.pc.context, WEBRTC_ICE_STATE_FAILED);
    EXPECT_THAT(reports(), ElementsAre(report));
    EXPECT_THAT(log, HasSubstr("ev=" + std::to_string(code) + "\033"));
    QaVraDisconnect(conn_);
    fake.finish_closes();
    reports();
    EXPECT_EQ(fake.live_objects, 0);
  }
}

TEST_F(FakeEngine, AFailedConnectIsReportedOnceAndReleased) {
  const auto offer = [] { fake.finish_sdp("offer"); };
  const auto event = [&](int code) {
    return [=] { offer(), fake.open_channel("0"), fake.pc.on_event(fake.pc.context, code); };
  };
  const std::tuple<std::string, std::function<void()>, int> cases[] = {
      {"create_sdp", [] {}, QAVRA_E_CONN_OTHER_ERROR},
      {"", [] { fake.finish_sdp(nullptr); }, QAVRA_E_CONN_OTHER_ERROR},
      {"signal_call", offer, QAVRA_E_CONN_OTHER_ERROR},
      {"", event(WEBRTC_EVENT_PEER_CLOSED), QAVRA_E_CONN_REMOTECLOSE},
      {"", event(WEBRTC_EVENT_PEER_SILENT), QAVRA_E_CONN_TIMEOUTCLOSE},
      {"", event(WEBRTC_EVENT_LOCAL_FAILURE), QAVRA_E_LACK_OF_RESOURCE},
      {"", [&] { offer(), fake.pc.on_peer_connection_state(fake.pc.context, WEBRTC_PEER_STATE_FAILED); },
       QAVRA_E_CONN_TIMEOUTCLOSE},
  };
  for (const auto& [failing, go_on, code] : cases) {
    fake.failing = {failing};
    dial();
    go_on();
    fake.finish_closes();
    EXPECT_THAT(reports(), ElementsAre("failed " + std::to_string(code)));
    EXPECT_EQ(fake.live_objects, 0);
  }
}

TEST_F(FakeEngine, AnIncomingCallThatIsGivenUpIsReleasedAndNeverReported) {
  listen();
  const auto answer = [] { ring(), fake.finish_sdp("answer"); };
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"", [] { fake.signal_listener("candidate", "{}"); }},
      {"", [] { fake.signal_listener("call", nullptr); }},
      {"create_peer_connection", ring},
      {"set_remote_sdp", ring},
      {"create_sdp", ring},
      {"", [] { ring(), fake.finish_sdp(nullptr); }},
      {"signal_send_answer", answer},
      {"", [] { fake.signal_listener("call", "offer"), fake.pass_time(kConnectTimeoutMs); }},
      {"", [&] { ring(), QaVraStop(), reports(), fake.finish_sdp("answer"); }},
  };
  for (const auto& [failing, go_on] : cases) {
    fake.failing = {failing};
    go_on();
    fake.finish_closes();
    EXPECT_THAT(reports(), IsEmpty());
    EXPECT_EQ(fake.live_objects, 0);
  }
}

TEST_F(FakeEngine, AnAcceptedConnectionLivesFromItsAnswerToOneDisconnectedReport) {
  listen();
  ring();
  fake.finish_sdp("answer");
  fake.signal_session("call", "again");
  fake.signal_session("turn", &kNoServers);
  EXPECT_THAT(fake.calls, Contains("create_sdp").Times(1));
  EXPECT_THAT(reports(), ElementsAre("accepted"));
  EXPECT_EQ(QaVraSubscribeAudio(conn_, 1), QAVRA_E_INVALID_HANDLE);
  const auto& commands = fake.open_channel("0");
  EXPECT_EQ(QaVraSubscribeAudio(conn_, 1), 0);

  fake.pc.on_event(fake.pc.context, WEBRTC_EVENT_PEER_CLOSED);
  EXPECT_EQ(QaVraSubscribeAudio(conn_, 1), QAVRA_E_CONN_REMOTECLOSE);
  EXPECT_EQ(QaVraConnSetUserData(conn_, this), 0);
  EXPECT_EQ(QaVraDisconnect(conn_), 0);
  EXPECT_EQ(QaVraDisconnect(conn_), QAVRA_E_INVALID_HANDLE);
  receive(commands, "\0\x20\0\0late"s);
  EXPECT_EQ(QaVraConnGetUserData(conn_), this);
  fake.finish_closes();
  EXPECT_THAT(reports(), ElementsAre("error -40008", "disconnected"));
  EXPECT_EQ(fake.live_objects, 0);

  _qavra_conn* const freed = conn_;
  connect();
  EXPECT_EQ(QaVraSubscribeAudio(freed, 1), QAVRA_E_INVALID_HANDLE);
  EXPECT_EQ(QaVraDisconnect(freed), QAVRA_E_INVALID_HANDLE);
  EXPECT_EQ(QaVraConnGetUserData(freed), nullptr);
}

TEST_F(FakeEngine, ConnectsWithoutATokenOnlyFromTheCache) {
  const auto connect_cached = [] { return QaVraConnect("peer", nullptr, reports::on_completion, nullptr); };
  EXPECT_EQ(connect_cached(), QAVRA_E_CACHE_EXPIRED);
  service_.will_reply("HTTP/1.1 307 Moved\r\nLocation: http://portal\r\n\r\n");
  EXPECT_EQ(QaVraConnect("peer", "token", reports::on_completion, nullptr), QAVRA_E_SERVER_ERROR);
  EXPECT_THAT(reports(), ElementsAre("event [http://portal] 2"));
  dial();
  EXPECT_EQ(connect_cached(), 0);
  const int off = 0;
  QaVraSetOption(QAVRA_OPT_CONNECT_CACHE, &off, sizeof off);
  EXPECT_EQ(connect_cached(), QAVRA_E_CACHE_EXPIRED);
}

TEST_F(FakeEngine, AListenerPushesItsFlagsAndFinishesOnce) {
  for (const bool listening : {false, true}) {
    qxtrp_listener* const listener = qxtrp_listener_new(1);
    qxtrp_listener_set_opt(listener, ListenerOption::kWakeup, -1);
    qxtrp_listener_bind(listener, "wss://signal", "ticket", "camera", nullptr, nullptr);
    if (listening) qxtrp_listen(listener);
    qxtrp_listener_set_opt(listener, ListenerOption::kDeviceType, 13);
    int finishes = 0;
    qxtrp_close(
        listener, [](void* count) { ++*static_cast<int*>(count); }, &finishes);
    fake.finish_closes();
    EXPECT_EQ(finishes, 1);
  }
  EXPECT_THAT(fake.calls, ElementsAre(_, "signal_listen wss://signal ticket camera 2", "signal_set_device_type 22",
                                      "signal_close"));
}

}  // namespace
}  // namespace qavra::engine
