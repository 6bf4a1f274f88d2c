#include <gmock/gmock.h>
#include <qavra/qavra.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "support/isolation.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/scripted_server.h"

namespace qavra::test {
namespace {

using namespace testing;

struct Response : QavraHttpResponse {
  Response() : QavraHttpResponse{} {}
  ~Response() { qavra_http_response_dispose(this); }
};

QavraHttpRequest request_to(const ScriptedServer& server, const char* scheme, const char* host) {
  return {.scheme = scheme, .host = host, .port = static_cast<uint32_t>(std::stoi(server.port())), .path = "/"};
}

TEST(Http, SendsWhatItIsGivenAndReturnsAnyStatus) {
  ScriptedServer server;
  Response response;
  QavraHttpRequest request = request_to(server, "HTTP", "127.0.0.1");
  request.path = "/a+b,c;d e";
  request.query = "x=1%2B2&y='";
  request.body = "data";
  request.body_length = 4;

  server.will_reply("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
  ASSERT_EQ(qavra_http_request(&request, QAVRA_HTTP_METHOD_PATCH, &response), QAVRA_ERROR_OK);
  EXPECT_THAT(server.next_request(),
              AllOf(StartsWith("PATCH /a+b,c;d%20e?x=1%2B2&y=' HTTP/1.1\r\n"),
                    HasSubstr("Content-Type: application/octet-stream\r\n"), EndsWith("\r\n\r\ndata")));
  EXPECT_EQ(response.status, 404);
  EXPECT_STREQ(response.body, "gone");

  const QavraHttpHeader type{"content-TYPE", "text/x-test"};
  request.headers = &type;
  request.header_count = 1;
  server.will_reply_ok("");
  ASSERT_EQ(qavra_http_request(&request, QAVRA_HTTP_METHOD_POST, &response), QAVRA_ERROR_OK);
  EXPECT_THAT(server.next_request(), AllOf(HasSubstr("content-TYPE: text/x-test\r\n"), Not(HasSubstr("Content-Type"))));
  EXPECT_EQ(response.body, nullptr);

  server.will_reply("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ncut");
  EXPECT_EQ(qavra_http_request(&request, QAVRA_HTTP_METHOD_GET, &response), QAVRA_ERROR_HTTP_TRANSPORT_FAILED);
  EXPECT_EQ(response.status, 0);
}

TEST(Http, RefusesABadRequestBeforeEvenTheMockSeesIt) {
  static const QavraHttpHeader kInjected{"A", "1\r\nB: 2"}, kNameless{"", "1"};
  const std::function<void(QavraHttpRequest&)> kFaults[] = {
      [](auto& r) { r.scheme = "https "; },
      [](auto& r) { r.port = 65536; },
      [](auto& r) { r.path = "relative"; },
      [](auto& r) { r.body_length = 5; },
      [](auto& r) { r.read_timeout_ms = -2; },
      [](auto& r) { r.host = "host\r\nA: 1"; },
      [](auto& r) { r.path = "/ HTTP/1.1\nA: 1"; },
      [](auto& r) { r.query = "a\r"; },
      [](auto& r) { r.headers = &kInjected, r.header_count = 1; },
      [](auto& r) { r.headers = &kNameless, r.header_count = 1; },
  };
  const auto mock = [](const QavraHttpRequest*, QavraHttpMethod, QavraHttpResponse*, void*) -> QavraError {
    return QAVRA_ERROR_HTTP_REQUEST_FAILED;
  };
  qavra_http_set_mock_handler(mock, nullptr);

  const QavraHttpRequest good{.scheme = "https", .host = "localhost", .path = "/"};
  Response response;
  EXPECT_EQ(qavra_http_request(&good, QAVRA_HTTP_METHOD_GET, &response), QAVRA_ERROR_HTTP_REQUEST_FAILED);
  EXPECT_EQ(qavra_http_request(&good, 5, &response), QAVRA_ERROR_INVALID_ARGUMENT);
  for (const auto& fault : kFaults) {
    QavraHttpRequest request = good;
    fault(request);
    EXPECT_EQ(qavra_http_request(&request, QAVRA_HTTP_METHOD_GET, &response), QAVRA_ERROR_INVALID_ARGUMENT)
        << &fault - kFaults;
  }
}

TEST(Https, AcceptsOnlyATrustedCertificateOfTheRightName) {
  const struct {
    const char* certified;
    const char* host;
    bool trusted;
    QavraError result;
  } kCases[] = {
      {"DNS:localhost", "LocalHost", true, QAVRA_ERROR_OK},
      {"IP:127.0.0.1", "127.0.0.1", true, QAVRA_ERROR_OK},
      {"DNS:localhost", "localhost", false, QAVRA_ERROR_HTTP_TRANSPORT_FAILED},
      {"DNS:other.test", "localhost", true, QAVRA_ERROR_HTTP_TRANSPORT_FAILED},  // The common name does match.
      {"IP:127.0.0.2", "127.0.0.1", true, QAVRA_ERROR_HTTP_TRANSPORT_FAILED},
  };
  for (const auto& [certified, host, trusted, result] : kCases) {
    const TempDir dir;
    const Certificate certificate = make_certificate(dir, certified);
    const ScopedEnv roots("QAVRA_CA_FILE", trusted ? certificate.file : "");
    const ScopedEnv system_roots("SSL_CERT_FILE", certificate.file);
    ScriptedServer server(certificate);
    server.will_reply_ok("hello");
    const QavraHttpRequest request = request_to(server, "https", host);
    Response response;
    EXPECT_EQ(qavra_http_request(&request, QAVRA_HTTP_METHOD_GET, &response), result) << certified << " as " << host;
  }
}

TEST(Https, APeerThatHangsUpRaisesNoSignal) {
  const TempDir dir;
  const Certificate certificate = make_certificate(dir, "DNS:localhost");
  const ScopedEnv roots("QAVRA_CA_FILE", certificate.file);
  ScriptedServer server(certificate);
  server.will_hang_up();

  const std::string body(16 << 20, 'x');
  QavraHttpRequest request = request_to(server, "https", "localhost");
  request.body = body.data();
  request.body_length = static_cast<int32_t>(body.size());
  Response response;
  EXPECT_EQ(qavra_http_request(&request, QAVRA_HTTP_METHOD_PUT, &response), QAVRA_ERROR_HTTP_TRANSPORT_FAILED);
}

/// A request whose time-outs are each 1 s, and so whose budget is 3 s.
struct Patient {
  explicit Patient(std::string scheme_name) : scheme(std::move(scheme_name)) {
    if (scheme == "https") {
      certificate.emplace(make_certificate(dir, "IP:127.0.0.1"));
      roots.emplace("QAVRA_CA_FILE", certificate->file);
      server.emplace(*certificate);
    } else {
      server.emplace();
    }
    request = request_to(*server, scheme.c_str(), "127.0.0.1");
    request.connect_timeout_ms = request.read_timeout_ms = request.write_timeout_ms = 1000;
  }

  const std::string scheme;
  TempDir dir;
  std::optional<Certificate> certificate;
  std::optional<ScopedEnv> roots;
  std::optional<ScriptedServer> server;
  QavraHttpRequest request;
};

TEST(Http, ATricklingServerHoldsARequestNoLongerThanItsBudget) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  // Each takes 30 s or more at one byte each 200 ms, which no one time-out of 1 s notices.
  const std::string kReplies[] = {head.substr(0, 17) + "X-Slow: " + std::string(150, 'x') + "\r\n" + head.substr(17),
                                  head + std::string(100, 'x')};
  for (const std::string scheme : {"http", "https"}) {
    for (const std::string& reply : kReplies) {
      SCOPED_TRACE(scheme + " " + reply.substr(17, 12));
      Patient patient(scheme);
      patient.server->will_trickle(reply, 200ms);
      Response response;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(qavra_http_request(&patient.request, QAVRA_HTTP_METHOD_GET, &response),
                QAVRA_ERROR_HTTP_TRANSPORT_FAILED);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
      patient.server->next_request();
      EXPECT_LT(patient.server->bytes_sent(), static_cast<long long>(reply.size()));
    }
  }
}

TEST(Https, ATricklingHandshakeHoldsARequestNoLongerThanItsBudget) {
  Patient patient("https");
  patient.server->will_trickle_handshake(200ms);  // Some 800 bytes: nearly three minutes.
  Response response;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qavra_http_request(&patient.request, QAVRA_HTTP_METHOD_GET, &response), QAVRA_ERROR_HTTP_TRANSPORT_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_LT(patient.server->bytes_sent(), 400);
}

TEST(Http, ABodyThatEndsWithTheConnectionArrivesWhole) {
  for (const std::string scheme : {"http", "https"}) {
    Patient patient(scheme);
    // Python's TLS socket closes without a close notification, as many servers do.
    patient.server->will_reply("HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\n\r\nuntil the close");
    Response response;
    ASSERT_EQ(qavra_http_request(&patient.request, QAVRA_HTTP_METHOD_GET, &response), QAVRA_ERROR_OK) << scheme;
    EXPECT_STREQ(response.body, "until the close") << scheme;
  }
}

TEST(Http, ALookUpThatIsNeverAnsweredEndsWithTheConnectTimeout) {
  if (rerun_with_silent_name_server()) return;
  for (const char* scheme : {"http", "https"}) {
    const QavraHttpRequest request{.scheme = scheme,
                                   .host = kUnansweredName,
                                   .path = "/",
                                   .connect_timeout_ms = 1000,
                                   .read_timeout_ms = 1000,
                                   .write_timeout_ms = 1000};
    Response response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qavra_http_request(&request, QAVRA_HTTP_METHOD_GET, &response), QAVRA_ERROR_HTTP_TRANSPORT_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << scheme;  // The resolver alone would take 60 s.
  }
}

TEST(Http, AReplyWithTwoLengthsThatDifferIsRefused) {
  for (const std::string scheme : {"http", "https"}) {
    for (const auto& [lengths, result] :
         {std::pair{"Content-Length: 5\r\ncontent-length: 5\r\n", QAVRA_ERROR_OK},
          {"Content-Length: 2\r\nContent-Length: 5\r\n", QAVRA_ERROR_HTTP_TRANSPORT_FAILED},
          {"Content-Length: 5\r\nContent-Length: 2\r\n", QAVRA_ERROR_HTTP_TRANSPORT_FAILED}}) {
      Patient patient(scheme);
      patient.server->will_reply(std::string("HTTP/1.1 200 OK\r\n") + lengths + "\r\nhello");
      Response response;
      EXPECT_EQ(qavra_http_request(&patient.request, QAVRA_HTTP_METHOD_GET, &response), result) << scheme << lengths;
      EXPECT_STREQ(response.body, result == QAVRA_ERROR_OK ? "hello" : nullptr) << scheme << lengths;
    }
  }
}

TEST(Http, AReplyIsRefusedWhileItIsReadOnceItIsTooLarge) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string block(64 << 10, 'x');
  const struct {
    std::string head;
    std::string unit;
    QavraError result;
  } kCases[] = {
      {ok + "Content-Length: 2200000000\r\n\r\n", block, QAVRA_ERROR_RESOURCE_EXHAUSTED},
      {ok + "Content-Length: 99999999999999999999999\r\n\r\n", block, QAVRA_ERROR_RESOURCE_EXHAUSTED},
      {ok + "\r\n", block, QAVRA_ERROR_RESOURCE_EXHAUSTED},
      {ok + "Transfer-Encoding: chunked\r\n\r\n", "10000\r\n" + block + "\r\n", QAVRA_ERROR_RESOURCE_EXHAUSTED},
      {ok, "X-More: " + block.substr(0, 4000) + "\r\n", QAVRA_ERROR_HTTP_TRANSPORT_FAILED},
      // Inflated, this would be a thousand times larger; it is not asked for, so it is not taken.
      {ok + "Content-Encoding: gzip\r\n\r\n", block, QAVRA_ERROR_HTTP_TRANSPORT_FAILED},
  };
  for (const std::string scheme : {"http", "https"}) {
    for (const auto& [head, unit, result] : kCases) {
      SCOPED_TRACE(scheme + " " + head.substr(ok.size(), 20));
      Patient patient(scheme);
      patient.request.connect_timeout_ms = patient.request.read_timeout_ms = patient.request.write_timeout_ms = 30000;
      patient.server->will_flood(head, unit);
      Response response;
      EXPECT_EQ(qavra_http_request(&patient.request, QAVRA_HTTP_METHOD_GET, &response), result);
      EXPECT_EQ(response.body, nullptr);
      EXPECT_THAT(patient.server->next_request(), Not(HasSubstr("Accept-Encoding: gzip")));
      // What the server got out before the client closed: the limit, and what the sockets buffer.
      EXPECT_LT(patient.server->bytes_sent(), 64 << 20);
    }
  }
}

class Diagnostics : public Test {
 protected:
  void SetUp() override {
    const QavraInitOptions options{"app", "https://me:secret@127.0.0.1:1/base?q", nullptr, 1};
    ASSERT_EQ(qavra_init(&options), QAVRA_ERROR_OK);
    ASSERT_EQ(qavra_conn_create(nullptr, &conn_), QAVRA_ERROR_OK);
  }

  void TearDown() override {
    qavra_conn_destroy(conn_);
    qavra_uninit();
  }

  QavraError connect() {
    const QavraConnConnectOptions options{"peer", "token"};
    return qavra_conn_connect(conn_, &options);
  }

  const LogCapture log_;
  QavraConn* conn_ = nullptr;
};

/// Starts the library, and gives the result of one connect, which is to fail and start a diagnosis.
QavraError start_and_connect(const std::string& endpoint) {
  const QavraInitOptions options{"app", endpoint.c_str(), nullptr, 1};
  QavraConn* conn = nullptr;
  const QavraConnConnectOptions peer{"peer", "token"};
  QavraError error = qavra_init(&options);
  if (!error) error = qavra_conn_create(nullptr, &conn);
  if (!error) error = qavra_conn_connect(conn, &peer);
  qavra_conn_destroy(conn);
  return error;
}

TEST_F(Diagnostics, AFailedConnectLogsItsSixProbesOnce) {
  // Even looking up the public sites would leave the machine.
  if (rerun_without_network()) return;
  const ScopedEnv enabled("QAVRA_NETWORK_DIAGNOSTICS", "1");
  std::atomic<bool> may_answer = false;
  const auto not_found = [](const QavraHttpRequest*, QavraHttpMethod, QavraHttpResponse* response,
                            void* gate) -> QavraError {
    EXPECT_TRUE(wait_until([&] { return static_cast<std::atomic<bool>*>(gate)->load(); }));
    response->status = 404;
    return QAVRA_ERROR_OK;
  };
  qavra_http_set_mock_handler(not_found, &may_answer);

  EXPECT_EQ(connect(), QAVRA_ERROR_TRANSPORT_SERVER_ERROR);
  EXPECT_EQ(connect(), QAVRA_ERROR_TRANSPORT_SERVER_ERROR);
  may_answer = true;
  ASSERT_TRUE(
      log_.wait_for("[network_diagnostics_summary] diagnostic_id=nd-1-g1 trigger=connect_return_failed "
                    "connect_error=6018 dns_any_ok=1 http_any_ok=1 probe_count=6"));

  EXPECT_EQ(log_.count("[network_probe] diagnostic_id=nd-1-g1"), 6);
  EXPECT_EQ(log_.count("status=skipped reason=in_flight"), 1);
  EXPECT_TRUE(log_.contains("probe_type=http target_kind=endpoint target=https://127.0.0.1:1/ status=ok"));
  EXPECT_TRUE(log_.contains("resolved_ipv4=127.0.0.1 error_code=0"));
  EXPECT_EQ(log_.count("http_status_code=404 error_code=6"), 2);
  EXPECT_FALSE(log_.contains("secret"));
}

TEST_F(Diagnostics, RunOnlyWhenTheSwitchIsExactlyOne) {
  const ScopedEnv enabled("QAVRA_NETWORK_DIAGNOSTICS", "true");
  const ScopedEnv fails_later("QAVRA_AV_TRANSPORT_TEST_FAKE_CONNECT", "callback_after_return_error");
  EXPECT_EQ(connect(), QAVRA_ERROR_OK);
  EXPECT_TRUE(log_.wait_for("trigger=disconnect_before_connected"));
  EXPECT_TRUE(
      log_.contains("remote_id=peer endpoint=https://127.0.0.1:1/ connect_error=6018 status=skipped reason=disabled"));
}

TEST_F(Diagnostics, UninitLeavesAProbeThatHoldsOnToEndAlone) {
  if (rerun_without_network()) return;
  const ScopedEnv enabled("QAVRA_NETWORK_DIAGNOSTICS", "1");
  // As nothing of ours would: every probe ends by its time-out.
  static std::atomic<bool> entered = false, released = false;
  qavra_http_set_mock_handler(
      [](const QavraHttpRequest*, QavraHttpMethod, QavraHttpResponse*, void*) -> QavraError {
        entered = true;
        EXPECT_TRUE(wait_until([] { return released.load(); }, 60s));
        return QAVRA_ERROR_HTTP_TRANSPORT_FAILED;
      },
      nullptr);

  EXPECT_EQ(connect(), QAVRA_ERROR_TRANSPORT_SERVER_ERROR);
  ASSERT_TRUE(wait_until([] { return entered.load(); }));
  qavra_conn_destroy(std::exchange(conn_, nullptr));
  qavra_uninit();
  EXPECT_FALSE(released);
  EXPECT_TRUE(log_.contains("[network_diagnostics_shutdown] status=abandoned reason=over_budget elapsed_ms="));

  // A new start does not take back the cancellation of the job that goes on alone.
  const QavraInitOptions options{"app", "https://127.0.0.1:1/", nullptr, 1};
  ASSERT_EQ(qavra_init(&options), QAVRA_ERROR_OK);
  released = true;
  EXPECT_TRUE(log_.wait_for("[network_diagnostics_summary] diagnostic_id=nd-1-g1"));
  EXPECT_EQ(log_.count("status=skipped elapsed_ms=0 http_status_code=0 error_code=11"), 2);
}

TEST(DiagnosticsShutdown, ASilentNameServerHoldsUpNeitherTheProbesNorUninitNorTheNextRuntime) {
  if (rerun_with_silent_name_server()) return;
  const ScopedEnv enabled("QAVRA_NETWORK_DIAGNOSTICS", "1");
  const LogCapture log;
  EXPECT_EQ(start_and_connect(std::string("https://") + kUnansweredName + ":1"), QAVRA_ERROR_TRANSPORT_SERVER_ERROR);
  ASSERT_TRUE(log.wait_for("[network_probe] diagnostic_id=nd-1-g1 probe_type=dns target_kind=endpoint"));
  // It ends with the probe's time-out of 1 s, where the resolver's first try alone would take 20 s.
  EXPECT_THAT(log.text(),
              ContainsRegex(std::string("target=") + kUnansweredName +
                            " status=timeout elapsed_ms=[0-9]{4} answer_count=0 resolved_ipv4= error_code=4"));
  const auto start = std::chrono::steady_clock::now();
  qavra_uninit();  // While the job looks up the next name.
  // It waits 750 ms at the most. The bound leaves room for a loaded machine, and none for a look-up of 20 s or more.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  EXPECT_EQ(start_and_connect("https://127.0.0.1:1"), QAVRA_ERROR_TRANSPORT_SERVER_ERROR);
  ASSERT_TRUE(log.wait_for("[network_diagnostics_summary] diagnostic_id=nd-2-g1"));
  EXPECT_TRUE(log.contains("diagnostic_id=nd-2-g1 trigger=connect_return_failed conn="));
  EXPECT_FALSE(log.contains("reason=in_flight"));
  // Each public site's look-up ended with its probe, and so every probe of the job had its turn.
  EXPECT_THAT(log.text(), ContainsRegex("nd-2-g1 probe_type=dns target_kind=public_primary target=[^ ]+ "
                                        "status=timeout elapsed_ms=[0-9]{4} answer_count=0 resolved_ipv4= "
                                        "error_code=4"));
  EXPECT_EQ(log.count("diagnostic_id=nd-2-g1 probe_type="), 6);
  EXPECT_FALSE(log.contains("error_code=12"));
  qavra_uninit();
}

TEST(DiagnosticsShutdown, ATricklingEndpointHoldsUpNeitherUninitNorItsProbe) {
  if (rerun_without_network()) return;
  const ScopedEnv enabled("QAVRA_NETWORK_DIAGNOSTICS", "1");
  const TempDir dir;
  const Certificate certificate = make_certificate(dir, "IP:127.0.0.1");
  const ScopedEnv roots("QAVRA_CA_FILE", certificate.file);
  ScriptedServer server(certificate);
  server.will_hang_up();  // The connect's own request.
  server.will_trickle("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(2000, 'x') + "\r\n\r\n", 200ms);

  const LogCapture log;
  const std::string endpoint = "https://127.0.0.1:" + server.port();
  EXPECT_EQ(start_and_connect(endpoint), QAVRA_ERROR_TRANSPORT_SERVER_ERROR);
  server.next_request();  // The endpoint's probe, which the trickle would hold for 400 s.

  const auto start = std::chrono::steady_clock::now();
  qavra_uninit();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Left to end alone, the probe ends with its time-out.
  EXPECT_TRUE(log.wait_for("target_kind=endpoint target=" + endpoint + "/ status=transport_failed"));
  EXPECT_LT(server.bytes_sent(), 2000);
}

}  // namespace
}  // namespace qavra::test
