#include <gmock/gmock.h>
#include <qavra/qavra.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <latch>
#include <unordered_set>

#include "support/cloud_fixture.h"
#include "support/events.h"
#include "support/isolation.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/scripted_server.h"

namespace qavra::test {
namespace {

using namespace testing;
using std::to_string;

constexpr char kEchoDevice[] = QAVRA_TEST_BIN_DIR "/echo_device";
constexpr char kConnected[] = "state 2 0";
constexpr char kClosedHere[] = "state 3 0";
constexpr char kClosedByPeer[] = "state 3 6012";

std::string take(QavraOwnedBytes* payload) {
  const std::string bytes(static_cast<const char*>(payload->data), payload->len);
  qavra_owned_bytes_release(payload);
  return bytes;
}

/// A connection that notes what it is told.
struct Conn : Events {
  Conn() { EXPECT_EQ(qavra_conn_create(nullptr, &handle), QAVRA_ERROR_OK); }
  explicit Conn(QavraConn* accepted) : handle(accepted) {}
  ~Conn() { qavra_conn_destroy(handle); }

  void observe() {
    static constexpr QavraConnCallbacks kCallbacks{
        [](QavraConn*, QavraConnState state, QavraError error, void* self) {
          static_cast<Conn*>(self)->add("state " + to_string(state) + " " + to_string(error));
          if (static_cast<Conn*>(self)->on_state) static_cast<Conn*>(self)->on_state(state);
        },
        [](QavraConn*, uint32_t word, QavraOwnedBytes* payload, void* self) {
          static_cast<Conn*>(self)->add("command " + to_string(word) + " " + take(payload));
        },
        [](QavraConn*, uint8_t stream, uint32_t time, QavraOwnedBytes* payload, void* self) {
          static_cast<Conn*>(self)->add("message " + to_string(stream) + " " + to_string(time) + " " + take(payload));
        }};
    EXPECT_EQ(qavra_conn_set_callbacks(handle, &kCallbacks, this), QAVRA_ERROR_OK);
  }

  QavraError connect(const char* device = CloudFixture::kDevice, const char* token = CloudFixture::kToken) {
    const QavraConnConnectOptions options{device, token};
    return qavra_conn_connect(handle, &options);
  }

  [[nodiscard]] bool connect_and_wait() {
    const long before = count(kConnected);
    observe();
    return connect() == QAVRA_ERROR_OK && wait_for(kConnected, before + 1);
  }

  QavraError command(const std::string& bytes, uint32_t word = 0x2000) {
    const QavraConnCommand record{word, bytes.data(), bytes.size()};
    return qavra_conn_send_command(handle, &record);
  }

  [[nodiscard]] bool echoes(const std::string& bytes) {
    return command(bytes) == QAVRA_ERROR_OK && wait_for("command 8192 " + bytes);
  }

  QavraConn* handle = nullptr;
  std::function<void(QavraConnState)> on_state;
};

/// An accepting service in this process.
struct Service : Events {
  ~Service() { qavra_conn_service_stop(handle); }

  QavraError start(const std::string& secret = CloudFixture::secret(CloudFixture::kSecondDevice), bool accepts = true) {
    const QavraConnServiceOptions options{CloudFixture::kSecondDevice, secret.c_str(), 0};
    QavraConnServiceObserver observer{
        [](QavraConnService*, void* self) { static_cast<Service*>(self)->add("started"); },
        [](QavraConnService*, void* self) { static_cast<Service*>(self)->add("stopped"); },
        [](QavraConnService*, QavraConn* conn, void* self) {
          static_cast<Service*>(self)->accepted.emplace(conn).observe();
          static_cast<Service*>(self)->add("connected");
        },
        [](QavraConnService*, QavraError error, const char* message, void* self) {
          static_cast<Service*>(self)->add(to_string(error) + " " + message);
        }};
    if (!accepts) observer.on_connected = nullptr;
    return qavra_conn_service_start(&options, &observer, this, &handle);
  }

  QavraConnService* handle = nullptr;
  std::optional<Conn> accepted;
};

class WithRuntime : public Test {
 protected:
  static void init(const std::string& endpoint) {
    const QavraInitOptions options{"test", endpoint.c_str(), nullptr, 1};
    ASSERT_EQ(qavra_init(&options), QAVRA_ERROR_OK);
  }

  void TearDown() override {
    log_.clear();
    qavra_uninit();
    EXPECT_FALSE(log_.contains("live_handles_exist"));
  }

  LogCapture log_;
};

/// This process, a cloud, and a device in another process.
class Connections : public WithRuntime {
 protected:
  void SetUp() override {
    init(cloud_.endpoint());
    ASSERT_EQ(device_.read_line(), "started 0");
  }

  void order(const std::string& line) {
    device_.write_line(line);
    ASSERT_TRUE(device_.read_line_with("done"));
  }

  void expect_device_to_end_cleanly() {
    device_.close_input();
    EXPECT_EQ(device_.wait(), 0);
  }

  CloudFixture cloud_;
  const ScopedEnv roots_{"QAVRA_CA_FILE", cloud_.ca_file()};
  Process device_{{kEchoDevice, cloud_.endpoint(), CloudFixture::kDevice, CloudFixture::secret()}};
};

TEST_F(Connections, CarryCommandsAndMessagesBothWays) {
  Conn conn;
  EXPECT_EQ(conn.command("early"), QAVRA_ERROR_NOT_CONNECTED);
  ASSERT_TRUE(conn.connect_and_wait());
  EXPECT_EQ(conn.connect(), QAVRA_ERROR_IN_USE);

  EXPECT_TRUE(conn.echoes(""));
  EXPECT_TRUE(conn.echoes(std::string(300'000, 'x')));
  const QavraStreamMessage message{4000000000, "hello", 5};
  ASSERT_EQ(qavra_conn_send_stream_message(conn.handle, 200, &message), QAVRA_ERROR_OK);
  EXPECT_TRUE(conn.wait_for("message 200 4000000000 hello"));

  // Whether or not the header is counted, one of these sends answers the number of the code for an expired token.
  for (const std::size_t size : {40098, 40102}) EXPECT_TRUE(conn.echoes(std::string(size, 'y')));
  EXPECT_EQ(conn.command("reserved", 0x400), QAVRA_ERROR_INVALID_ARGUMENT);
  const QavraStreamMessage too_long{0, "x", (1ull << 32) + 1};
  EXPECT_EQ(qavra_conn_send_stream_message(conn.handle, 1, &too_long), QAVRA_ERROR_INVALID_ARGUMENT);

  qavra_uninit();
  EXPECT_TRUE(log_.contains("[uninit] rejected reason=live_handles_exist"));
  EXPECT_TRUE(conn.echoes("still up"));
  EXPECT_FALSE(log_.contains(CloudFixture::kToken));
  expect_device_to_end_cleanly();
}

TEST_F(Connections, EndFromEitherSideAndComeBackFromTheCache) {
  Conn conn;
  ASSERT_TRUE(conn.connect_and_wait());
  EXPECT_EQ(qavra_conn_disconnect(conn.handle), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_conn_disconnect(conn.handle), QAVRA_ERROR_OK);
  EXPECT_EQ(conn.count(kClosedHere), 1);
  EXPECT_TRUE(device_.read_line_with(kClosedByPeer));

  long ended = 0;
  for (const char* ending : {"disconnect", "destroy"}) {
    ASSERT_EQ(conn.connect(), QAVRA_ERROR_OK);
    ASSERT_TRUE(conn.wait_for(kConnected, ++ended + 1));
    EXPECT_TRUE(conn.echoes(ending));
    order(ending);
    ASSERT_TRUE(conn.wait_for(kClosedByPeer, ended));
    EXPECT_EQ(conn.command("late"), QAVRA_ERROR_NOT_CONNECTED);
  }
  EXPECT_EQ(log_.count("explicit_token=1"), 1);
  conn.observe();
  EXPECT_EQ(conn.all().back(), kClosedByPeer);
  expect_device_to_end_cleanly();
}

TEST_F(Connections, MayReconnectFromInsideTheCallback) {
  Conn conn;
  std::atomic<QavraError> result = -1;
  conn.on_state = [&](QavraConnState state) {
    if (state == QAVRA_CONN_STATE_DISCONNECTED && result == -1) result = conn.connect();
  };
  ASSERT_TRUE(conn.connect_and_wait());
  order("disconnect");
  ASSERT_TRUE(conn.wait_for(kConnected, 2));
  EXPECT_EQ(result, QAVRA_ERROR_OK);
  EXPECT_TRUE(conn.echoes("again"));
}

TEST_F(Connections, AProcessThatHasCalledCanStillAccept) {
  Conn outgoing, to_self;
  ASSERT_TRUE(outgoing.connect_and_wait());
  Service service;
  ASSERT_EQ(service.start(), QAVRA_ERROR_OK);
  EXPECT_THAT(service.all(), ElementsAre("started"));

  to_self.observe();
  ASSERT_EQ(to_self.connect(CloudFixture::kSecondDevice), QAVRA_ERROR_OK);
  ASSERT_TRUE(service.wait_for("connected"));
  // The channels of an accepted connection open a moment after it is handed over.
  EXPECT_EQ(qavra_conn_subscribe_audio(service.accepted->handle, 1), QAVRA_ERROR_OK);
  EXPECT_EQ(service.accepted->connect(), QAVRA_ERROR_IN_USE);

  QavraConnService* const stopped = std::exchange(service.handle, nullptr);
  EXPECT_EQ(qavra_conn_service_stop(stopped), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_conn_service_stop(stopped), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_THAT(service.all(), ElementsAre("started", "connected", "stopped"));
  ASSERT_EQ(service.accepted->command("after the stop"), QAVRA_ERROR_OK);
  EXPECT_TRUE(to_self.wait_for("command 8192 after the stop"));
  EXPECT_TRUE(outgoing.echoes("undisturbed"));
  EXPECT_FALSE(log_.contains("secret-of"));
}

TEST_F(Connections, AStoppedServiceIsNeverTakenForOneStartedAfterIt) {
  // More services than an allocator, or a few held back from it, would keep apart.
  std::unordered_set<QavraConnService*> stopped;
  int given_again = 0;
  for (int cycle = 0; cycle < 150; ++cycle) {
    Service service;
    ASSERT_EQ(service.start(), QAVRA_ERROR_OK);
    given_again += stopped.contains(service.handle);
    stopped.insert(service.handle);
  }
  EXPECT_EQ(given_again, 0);
  Service running;
  ASSERT_EQ(running.start(), QAVRA_ERROR_OK);
  for (QavraConnService* const stale : stopped) {
    EXPECT_EQ(qavra_conn_service_stop(stale), QAVRA_ERROR_INVALID_ARGUMENT);
  }
  EXPECT_THAT(running.all(), ElementsAre("started"));
}

TEST_F(Connections, ACallThatNobodyTakesIsClosed) {
  Service deaf;
  ASSERT_EQ(deaf.start(CloudFixture::secret(CloudFixture::kSecondDevice), false), QAVRA_ERROR_OK);
  order("refuse");
  Conn to_refuser, to_deaf;
  for (const auto& [conn, device] :
       {std::pair{&to_refuser, CloudFixture::kDevice}, {&to_deaf, CloudFixture::kSecondDevice}}) {
    conn->observe();
    ASSERT_EQ(conn->connect(device), QAVRA_ERROR_OK);
  }
  for (const Conn* conn : {&to_refuser, &to_deaf})
    EXPECT_TRUE(wait_until([&] { return conn->all().back().starts_with("state 3"); }));
  expect_device_to_end_cleanly();
}

TEST_F(Connections, EachRefusalHasItsCode) {
  Conn conn;
  Service service;
  EXPECT_EQ(service.start("wrong"), QAVRA_ERROR_TRANSPORT_SERVER_ERROR);
  for (const char* token : {"wrong", CloudFixture::kExpiredToken, CloudFixture::kRestrictedToken}) {
    EXPECT_EQ(conn.connect(CloudFixture::kDevice, token), QAVRA_ERROR_TRANSPORT_SERVER_ERROR) << token;
  }
  EXPECT_EQ(conn.connect("unknown-device"), QAVRA_ERROR_TRANSPORT_SERVER_ERROR);

  const TempDir alone;  // The library without its sibling beside it.
  std::filesystem::copy_file(QAVRA_LIB_DIR "/libqavra.so.1", alone / "libqavra.so.1");
  const std::string loader =
      output_of({"sh", "-c", R"(readelf -l "$0" | sed -n 's/.*interpreter: \(.*\)]/\1/p' | tr -d '\n')", kEchoDevice});
  EXPECT_THAT(run({loader, "--inhibit-rpath", "", "--library-path", alone.path(), kEchoDevice, cloud_.endpoint(),
                   CloudFixture::kThirdDevice, CloudFixture::secret(CloudFixture::kThirdDevice)})
                  .output,
              "started 6084\nconnect 6017\n");

  cloud_.stop();
  EXPECT_EQ(conn.connect(), QAVRA_ERROR_TRANSPORT_SERVER_ERROR);
  EXPECT_EQ(service.start(), QAVRA_ERROR_TRANSPORT_BACKEND_UNKNOWN_STATUS);
  EXPECT_THAT(service.all(), IsEmpty());
}

TEST_F(Connections, AKilledPeerIsNoticed) {
  Conn conn;
  ASSERT_TRUE(conn.connect_and_wait());
  device_.signal(SIGKILL);
  EXPECT_TRUE(conn.wait_for("state 3 6011"));
}

TEST_F(Connections, SurviveConnectSendDisconnectAndDestroyAtOnce) {
  for (int round = 0; round < 12; ++round) {
    Conn conn;
    conn.observe();
    std::atomic<bool> destroyed = false;
    std::latch ready(4);
    run_on_threads(4, [&](int role) {
      ready.arrive_and_wait();
      while (!destroyed) {
        std::this_thread::sleep_for(role == 2 ? round * 8ms : 1ms);
        if (role == 0) conn.connect();
        if (role == 1) conn.command("racing");
        if (role == 2) qavra_conn_disconnect(conn.handle);
        if (role == 3 && conn.all().size() > 4) {
          qavra_conn_destroy(conn.handle);
          conn.add("destroyed");
          destroyed = true;
        }
      }
    });
    EXPECT_EQ(conn.command("too late"), QAVRA_ERROR_ALREADY_DESTROYED);
    EXPECT_EQ(conn.all().back(), "destroyed");
  }
  expect_device_to_end_cleanly();
}

TEST_F(Connections, OnlyOneOfConcurrentServiceStartsSucceeds) {
  Service services[4];
  std::latch ready(4);
  std::atomic<int> refused = 0;
  run_on_threads(4, [&](int i) {
    ready.arrive_and_wait();
    refused += services[i].start() == QAVRA_ERROR_IN_USE;
  });
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(log_.count("[ensure_pemo_started] done client_only=0"), 1);
}

/// This process, a cloud, and an aiortc peer that echoes, and announces that it takes messages of up to 64 KiB.
class WithAiortc : public WithRuntime {
 protected:
  void SetUp() override {
    init(cloud_.endpoint());
    ASSERT_TRUE(peer_.read_line_with("signalling"));
  }

  CloudFixture cloud_;
  const ScopedEnv roots_{"QAVRA_CA_FILE", cloud_.ca_file()};
  Process peer_{{QAVRA_PYTHON, "-B", QAVRA_TESTS_DIR "/support/aiortc_peer.py", cloud_.endpoint(), "listen",
                 CloudFixture::kDevice, CloudFixture::secret()}};
};

TEST_F(WithAiortc, AMessageLargerThanThePeerTakesFailsAloneAndTheCallGoesOn) {
  Conn conn;
  ASSERT_TRUE(conn.connect_and_wait());
  constexpr std::size_t kLargest = 65536 - 4;  // A command word comes first.
  EXPECT_EQ(conn.command(std::string(kLargest + 1, 'x')), QAVRA_ERROR_INVALID_ARGUMENT);
  const std::string too_large(65536, 'm');
  const QavraStreamMessage message{0, too_large.data(), too_large.size()};
  EXPECT_EQ(qavra_conn_send_stream_message(conn.handle, 1, &message), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(conn.echoes(std::string(kLargest, 'y')));
  EXPECT_TRUE(conn.echoes("small"));
  EXPECT_EQ(conn.all().back(), "command 8192 small");
  EXPECT_THAT(conn.all(), Not(Contains(StartsWith("state 3"))));
}

using ChannelsMissing = WithRuntime;

TEST_F(ChannelsMissing, AConnectWhosePeerLeavesNoRoomForAllThreeChannelsEndsWithTheTimeOut) {
  const CloudFixture cloud;
  const ScopedEnv roots("QAVRA_CA_FILE", cloud.ca_file());
  Process peer({QAVRA_PYTHON, "-B", QAVRA_TESTS_DIR "/support/aiortc_peer.py", cloud.endpoint(), "listen",
                CloudFixture::kDevice, CloudFixture::secret()},
               {{"QAVRA_TEST_SCTP_STREAMS", "2"}});  // Room for one channel of ours.
  ASSERT_TRUE(peer.read_line_with("signalling"));
  init(cloud.endpoint());
  Conn conn;
  conn.observe();
  ASSERT_EQ(conn.connect(), QAVRA_ERROR_OK);
  EXPECT_TRUE(conn.wait_for("state 3 6009"));
  EXPECT_EQ(conn.count(kConnected), 0);
}

using AcrossNamespaces = WithRuntime;

TEST_F(AcrossNamespaces, ACallCrossesAVethPair) {
  if (VethLink::rerun_at_near_end()) return;
  const ScopedEnv every_interface("QXRTC_BIND_ADDRESS", "");
  const CloudFixture cloud({.address = VethLink::kNearAddress});
  const ScopedEnv roots("QAVRA_CA_FILE", cloud.ca_file());
  Command far_device = VethLink::far_end();
  far_device.insert(far_device.end(), {kEchoDevice, cloud.endpoint(), CloudFixture::kDevice, CloudFixture::secret()});
  Process device(far_device);
  ASSERT_EQ(device.read_line(), "started 0");

  init(cloud.endpoint());
  Conn conn;
  ASSERT_TRUE(conn.connect_and_wait()) << PrintToString(conn.all());
  EXPECT_TRUE(conn.echoes("across the pair"));
}

using ScriptedCloud = WithRuntime;

TEST_F(ScriptedCloud, AConnectWhoseLookUpIsNeverAnsweredEndsWithinItsTenSeconds) {
  if (rerun_with_silent_name_server()) return;
  init(std::string("https://") + kUnansweredName + ":8443");
  Conn conn;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn.connect(), QAVRA_ERROR_TRANSPORT_SERVER_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // The resolver alone would take 60 s.
  EXPECT_TRUE(log_.contains(std::string("service_failed code=-2 reason=\"no answer in time: no name server answered "
                                        "for ") +
                            kUnansweredName));
}

TEST_F(ScriptedCloud, ARefusedDeviceStartIsAFailure) {
  ScriptedServer server;
  init("http://me:password@127.0.0.1:" + server.port() + "/base?sig=QSECRET");
  Service service;
  server.will_reply("HTTP/1.1 302 Found\r\nLocation: http://you:pass@127.0.0.1/portal?ticket=T1\r\n\r\n");
  EXPECT_EQ(service.start(), QAVRA_ERROR_TRANSPORT_SERVER_ERROR);
  EXPECT_THAT(server.next_request(), StartsWith("POST /base/v1/start?sig=QSECRET HTTP/1.1\r\n"));
  server.will_reply_ok(R"({"code":40102,"message":"expired"})");
  EXPECT_EQ(service.start(), QAVRA_ERROR_TRANSPORT_TOKEN_EXPIRED);
  EXPECT_THAT(service.all(), ElementsAre("6024 access_hijacking"));
  EXPECT_TRUE(log_.contains("request to " + server.url() + ", status 302, location: http://127.0.0.1"));
  EXPECT_TRUE(log_.contains("request to " + server.url() + ": 40102(expired)"));
  for (const char* secret : {"password", "QSECRET", "/base", "you:pass", "portal", "ticket"}) {
    EXPECT_FALSE(log_.contains(secret)) << secret;
  }
}

TEST_F(ScriptedCloud, AnEndpointWhosePasswordHoldsAQuestionMarkIsReachedAndNotLogged) {
  ScriptedServer server;
  init("http://me:pass?word@127.0.0.1:" + server.port() + "/base?sig=QSECRET");
  Service service;
  server.will_reply_ok(R"({"code":40102,"message":"expired"})");
  EXPECT_EQ(service.start(), QAVRA_ERROR_TRANSPORT_TOKEN_EXPIRED);
  // The signature is the request's one credential: the endpoint's user and password give way to it.
  EXPECT_THAT(server.next_request(), AllOf(StartsWith("POST /base/v1/start?sig=QSECRET HTTP/1.1\r\n"),
                                           HasSubstr("\r\nAuthorization: QXSigV2 device-2."), Not(HasSubstr("Basic"))));
  EXPECT_TRUE(log_.contains(": 40102(expired)"));
  for (const char* secret : {"me:pass", "pass?", "word@", "QSECRET", "/base"}) {
    EXPECT_FALSE(log_.contains(secret)) << secret;
  }
}

/// What this process writes to standard error while it lives.
class StandardError {
 public:
  StandardError() {
    std::fflush(stderr);
    dup2(open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
  }
  ~StandardError() { restore(); }

  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    std::fflush(stderr);
    if (saved_ >= 0) dup2(saved_, STDERR_FILENO), close(std::exchange(saved_, -1));
  }

  const TempDir dir_;
  const std::string file_ = dir_ / "stderr.txt";
  int saved_ = dup(STDERR_FILENO);
};

TEST(Console, WhileItIsOffTheEnginesLinesGoOnlyToTheLog) {
  const ScopedEnv every_line("QAVRA_PEMO_LOG_LEVEL", "17");  // The plug-in's too.
  const CloudFixture untrusted;                              // Its certificate is not in QAVRA_CA_FILE.
  const std::string kEndpoints[] = {"https://127.0.0.1:1", untrusted.endpoint()};
  const auto fail_to_connect_and_start = [&](uint32_t console) {
    for (const std::string& endpoint : kEndpoints) {
      const QavraInitOptions options{"test", endpoint.c_str(), nullptr, console};
      ASSERT_EQ(qavra_init(&options), QAVRA_ERROR_OK);
      {
        Conn conn;
        EXPECT_EQ(conn.connect(), QAVRA_ERROR_TRANSPORT_SERVER_ERROR) << endpoint;
        Service service;
        EXPECT_NE(service.start(), QAVRA_ERROR_OK) << endpoint;
      }
      qavra_uninit();
    }
  };

  StandardError standard_error;
  {
    const LogCapture log;
    fail_to_connect_and_start(1);  // With a print function, which takes the console's lines.
    EXPECT_THAT(log.text(), AllOf(HasSubstr("[qaVRA] TcpConnect Connect to 127.0.0.1"),
                                  HasSubstr("[qaVRA] MbedTlsConnInit  failed ! mbedtls_ssl_handshake returned"),
                                  HasSubstr("[qaVRA] QXTRP: Initialized successfully")));
  }
  fail_to_connect_and_start(0);
  EXPECT_EQ(standard_error.text(), "");
}

using Staged = WithRuntime;

TEST_F(Staged, ConnectFailuresReachTheApplication) {
  init("https://127.0.0.1:1");
  for (const auto& [mode, result] : {std::pair{"return_server_error", 6018},
                                     {"callback_before_return_token_expired", 6014},
                                     {"callback_parallel_token_expired", 6014},
                                     {"callback_after_return_error", 0}}) {
    const ScopedEnv staged("QAVRA_AV_TRANSPORT_TEST_FAKE_CONNECT", mode);
    Conn conn;
    conn.observe();
    EXPECT_EQ(conn.connect(), result) << mode;
    EXPECT_TRUE(conn.wait_for(result == 0 ? "state 3 6018" : "state 0 0")) << mode;
  }
}

TEST_F(Staged, AServiceWhoseStopFailedStillRuns) {
  init("https://127.0.0.1:1");
  const ScopedEnv staged("QAVRA_AV_TRANSPORT_TEST_FAKE_SERVICE_START", "1");
  Service service;
  ASSERT_EQ(service.start(), QAVRA_ERROR_OK);
  const ScopedEnv failing("QAVRA_AV_TRANSPORT_TEST_FAKE_SERVICE_STOP_ERROR", "1");
  EXPECT_EQ(qavra_conn_service_stop(service.handle), QAVRA_ERROR_TRANSPORT_BACKEND_INTERNAL_ERROR);
  EXPECT_EQ(Service().start(), QAVRA_ERROR_IN_USE);
}

}  // namespace
}  // namespace qavra::test
