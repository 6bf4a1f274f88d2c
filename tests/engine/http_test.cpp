#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>

#include "engine/http/client.h"
#include "engine/http/encoding.h"
#include "engine/http/url.h"
#include "engine/logger.h"
#include "support/files.h"
#include "support/isolation.h"
#include "support/scoped_env.h"
#include "support/scripted_server.h"

namespace qavra::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using test::ScriptedServer;

constexpr int kPatientMs = 30000;

int get(const std::string& url, HttpResponse& response, int budget_ms = kPatientMs) {
  HttpConn conn;
  return http_get(conn, url, {}, budget_ms, response);
}

int get(const std::string& url, int budget_ms = kPatientMs) {
  HttpResponse response;
  return get(url, response, budget_ms);
}

int parse_in_pieces(std::string_view reply, size_t piece, HttpResponse& response) {
  const auto source = [&](std::span<char> buffer) {
    const size_t size = reply.copy(buffer.data(), std::min(piece, buffer.size()));
    reply.remove_prefix(size);
    return static_cast<int>(size);
  };
  return http_parse_response(source, response, httpRespDataCb_toMem(response));
}

TEST(HttpReply, IsReadTheSameHoweverItIsSplit) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "transfer-encoding: chunked\r\n\r\n";
  const std::string large(10000, 'x');
  std::string many_headers;
  while (many_headers.size() <= kMaxHttpHeadBytes) many_headers += "X-Many: " + large.substr(0, 4000) + "\r\n";
  const struct {
    std::string reply;
    int result;
    int status = 0;
    std::string body;
  } cases[] = {
      {ok + "content-length:  5\r\n\r\nhello, and more", 0, 200, "hello"},
      {ok + "Content-Length: 10000\r\n\r\n" + large, 0, 200, large},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, 404},
      {ok + "\r\nuntil the close", 0, 200, "until the close"},
      {chunked + "2;note\r\nab\r\n2710\r\n" + large + "\r\n0\r\n\r\n", 0, 200, "ab" + large},
      {"SSH-2.0-server\r\n", 0},
      {"", 0},
      // A close inside the head ends the reply: with no status yet, it was no HTTP at all.
      {"HTTP/1.1 20", 0},
      {ok + "Content-Le", 0, 200},
      {ok + "Content-Encoding: identity\r\nContent-Length: 2\r\n\r\nok", 0, 200, "ok"},
      {ok + "Content-Length: 6\r\n\r\nhello", kHttpConnectionReset},
      {chunked + "2\r\nab\r\n", kHttpConnectionReset},
      {chunked + "2\r\nabcd0\r\n\r\n", kHttpFailed},
      {chunked + "-2\r\nab\r\n0\r\n\r\n", kHttpFailed},
      {chunked + "ffffffffffffffff\r\nab", kHttpFailed},
      {ok + "Content-Length: -1\r\n\r\n", kHttpFailed},
      {ok + "Content-Length: 2147483647\r\n\r\n", kHttpFailed},
      {ok + "X-Long: " + large + "\r\n\r\n", kHttpFailed},
      {ok + many_headers + "\r\n", kHttpFailed},
      // A header it does not know it passes by; the limits and the reader of the body still guard.
      {ok + "content-encoding: gzip\r\nContent-Length: 2\r\n\r\nok", 0, 200, "ok"},
      {ok + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nok", 0, 200, "ok"},
      {ok + "Content-Length: 2\r\nContent-Length: 5\r\n\r\nhello", kHttpFailed},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {1, 7, 100000}) {
      SCOPED_TRACE(c.reply.substr(0, 80) + " in pieces of " + std::to_string(piece));
      HttpResponse response;
      EXPECT_EQ(parse_in_pieces(c.reply, piece, response), c.result);
      EXPECT_EQ(response.body, c.body);
      if (c.result == 0) {
        EXPECT_EQ(response.status, c.status);
      }
    }
  }
  HttpResponse endless;
  EXPECT_EQ(parse_in_pieces(ok + "\r\n" + std::string(kMaxHttpBodyBytes + 1, 'x'), 100000, endless), kHttpFailed);
}

TEST(HttpRequest, FindsAHeaderInAnyText) {
  for (const auto& [headers, found] : {std::pair{"", false},
                                       {"authorization: x", true},  // Not ended by a line end.
                                       {"A: b\r\nAUTHORIZATION:", true},
                                       {"A: b\r\nAuthorization: x\r\n", true},
                                       {"Authorization", false},
                                       {"X-Authorization: x\r\nA: b", false},
                                       {"\r\n\r\nAuthorization: x", true},
                                       {"A: b\r", false}}) {
    EXPECT_EQ(carries(headers, "Authorization"), found) << headers;
  }
}

TEST(HttpRequest, HeadHoldsWhatTheUrlAndOptionsSay) {
  const auto head = [](HttpMethod method, const char* url, const char* headers) {
    return build_request_head(method, http_parse_url(url).value(), {headers}, 12, 784111777);
  };
  EXPECT_EQ(head(HttpMethod::kGet, "https://host", ""),
            "GET / HTTP/1.1\r\nHost: host\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
  EXPECT_EQ(head(HttpMethod::kPost, "wss://Aladdin:sesame@host:80/a?b=c@d", "A: b\r\nDate: mine\r\n"),
            "POST /a?b=c@d HTTP/1.1\r\nHost: host:80\r\nAuthorization: Basic QWxhZGRpbjpzZXNhbWU=\r\n"
            "Content-Length: 12\r\nA: b\r\nDate: mine\r\n\r\n");
}

TEST(HttpUrl, APathGoesBeforeTheQueryAndNotIntoAPassword) {
  for (const auto& [url, joined] : {std::pair{"http://h/base?sig=Q", "http://h/base/v1?sig=Q"},
                                    {"http://h?x=1", "http://h/v1?x=1"},
                                    {"http://h:8443?x=a@b", "http://h:8443/v1?x=a@b"},
                                    {"http://me:pa?ss@h/base?sig=Q", "http://me:pa?ss@h/base/v1?sig=Q"},
                                    {"http://me:pa?ss@h", "http://me:pa?ss@h/v1"}}) {
    EXPECT_EQ(append_path(url, "/v1"), joined);
  }
}

TEST(HttpRequest, IsRefusedRatherThanForgedOrCutAndLogsNoPassword) {
  static std::string log;
  LogfSetCallback([](const char* line, uint32_t) { log += line; }, nullptr);
  const std::string origin = "http://user:hunter2@127.0.0.1:1";
  for (const std::string& url :
       {origin + "/\r\nX: y", origin + "/a b", origin + "/" + std::string(2048, 'a'), origin + "99999/",
        "http://" + std::string(96, 'h'), std::string("ftp://user:hunter2@host"), std::string("http://u:a/hunter2@h"),
        std::string("http://u:hunter2?a@h:99999/"), std::string("http://u:hunter2#a@h:0")}) {
    EXPECT_EQ(get(url), kHttpBadUrl) << url;
  }
  for (const char* headers : {"A: b\nX: y\r\n", "A: b\r\n\r\nbody\r\n", "A: b"}) {
    HttpConn conn;
    HttpResponse response;
    EXPECT_EQ(http_get(conn, origin, {headers}, kPatientMs, response), kHttpBadUrl) << headers;
  }
  EXPECT_THAT(log, AllOf(HasSubstr("invalid url: ftp://host"), Not(HasSubstr("hunter2"))));
}

TEST(Base64, FollowsTheStandardAndRefusesAllElse) {
  for (const auto& [bytes, text] : std::map<std::string, std::string>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"}}) {
    EXPECT_EQ(to_base64(bytes), text);
    EXPECT_EQ(from_base64(text), bytes);
  }
  EXPECT_EQ(from_base64(" Zm\r\n8 = "), "fo");
  for (const char* text : {"Zg", "Zg=", "Zh==", "A===", "====", "Zg==Zg==", "Zm-_"}) {
    EXPECT_EQ(from_base64(text), std::nullopt) << text;
  }
  uint8_t bytes[2];
  char text[4];
  EXPECT_EQ(lutil_b64_pton("Zm9v", bytes, sizeof bytes), -1);
  EXPECT_EQ(lutil_b64_pton("Zm9v", nullptr, 0), 3);
  EXPECT_EQ(lutil_b64_ntop("foo", 3, text, sizeof text), -1);
}

TEST(HttpClient, ReadsPastAnInterimReplyWithManyFilesOpen) {
  ScriptedServer server;
  server.will_reply(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation:  /new\r\nX-Qx-Redirect: 2\r\n\r\nmoved");
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  for (int file = 0; file < FD_SETSIZE;) ASSERT_GE(file = open("/dev/null", O_RDONLY), 0);

  HttpConn conn;
  HttpResponse response;
  ASSERT_EQ(do_http(conn, HttpMethod::kPost, server.url(), {}, "question", kPatientMs, response), 0);
  EXPECT_THAT(server.next_request(), EndsWith("Content-Length: 8\r\n\r\nquestion"));
  EXPECT_THAT(response, FieldsAre(302, "moved", "/new", 2, ""));
}

TEST(HttpClient, TellsItsFailuresApartAndTriesTheNextAddress) {
  ScriptedServer server;
  for (const std::string scheme : {"http", "https"}) {
    server.will_stay_silent();
    EXPECT_EQ(get(scheme + "://127.0.0.1:" + server.port(), 200), kHttpTimeout);
  }
  EXPECT_EQ(get("http://127.0.0.2:" + server.port()), kHttpRefused);

  const in_addr addresses[] = {{inet_addr("127.0.0.2")}, {inet_addr("127.0.0.1")}};
  EXPECT_GE(connect_to_any("host", addresses, static_cast<uint16_t>(std::stoi(server.port())), Budget(kPatientMs)), 0);
}

TEST(HttpClient, ALookUpThatIsNeverAnsweredEndsWithTheBudget) {
  if (test::rerun_with_silent_name_server()) return;
  for (const std::string scheme : {"http", "https"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(scheme + "://" + test::kUnansweredName + "/v1/connect", 1000), kHttpTimeout) << scheme;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << scheme;  // The resolver alone would take 60 s.
    EXPECT_THAT(last_connect_failure(), HasSubstr(std::string("no name server answered for ") + test::kUnansweredName));
  }
}

TEST(HttpClient, SendsOneCredentialAndTakesOneLength) {
  ScriptedServer server;
  const std::string url = "http://me:secret@127.0.0.1:" + server.port() + "/v1/connect";
  for (const auto& [headers, credential] : {std::pair{"Authorization: Bearer token\r\n", "Bearer token"},
                                            {"authorization: QXSigV2 d.s\r\n", "QXSigV2 d.s"},
                                            {"", "Basic bWU6c2VjcmV0"}}) {
    server.will_reply_ok("");
    HttpConn conn;
    HttpResponse response;
    ASSERT_EQ(do_http(conn, HttpMethod::kPost, url, {headers}, "{}", kPatientMs, response), 0);
    const std::string request = server.next_request();
    EXPECT_EQ(request.find(credential), request.rfind(credential)) << request;
    EXPECT_THAT(request, AllOf(HasSubstr(credential), Not(HasSubstr(headers[0] ? "Basic" : "Bearer"))));
  }

  for (const auto& [lengths, result] : {std::pair{"Content-Length: 5\r\nContent-Length: 5\r\n", 0},
                                        {"Content-Length: 2\r\nContent-Length: 5\r\n", kHttpFailed},
                                        {"Content-Length: 5\r\nContent-Length: 2\r\n", kHttpFailed}}) {
    server.will_reply(std::string("HTTP/1.1 200 OK\r\n") + lengths + "\r\nhello");
    HttpResponse response;
    EXPECT_EQ(get("http://127.0.0.1:" + server.port(), response), result) << lengths;
    EXPECT_EQ(response.body, result == 0 ? "hello" : "") << lengths;
  }
}

TEST(HttpClient, ATricklingServerCannotOutlastTheBudget) {
  const test::TempDir dir;
  const auto files = make_certificate(dir, "IP:127.0.0.1");
  const test::ScopedEnv roots("QAVRA_CA_FILE", files.file);
  // 60 s at one byte each 200 ms, in the head and then in the body; then nearly three minutes of a handshake.
  const std::string reply =
      "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(100, 'x') + "\r\nContent-Length: 150\r\n\r\n" + std::string(150, 'x');
  for (const std::string scheme : {"http", "https"}) {
    std::optional<ScriptedServer> server;
    scheme == "https" ? server.emplace(files) : server.emplace();
    server->will_trickle(reply, 200ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(scheme + "://127.0.0.1:" + server->port(), 3000), kHttpTimeout) << scheme;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << scheme;
    server->next_request();
    EXPECT_LT(server->bytes_sent(), static_cast<long long>(reply.size())) << scheme;
  }
  ScriptedServer server(files);
  server.will_trickle_handshake(200ms);
  EXPECT_EQ(get("https://127.0.0.1:" + server.port(), 3000), kHttpTimeout);
  EXPECT_LT(server.bytes_sent(), 400);
}

TEST(Https, AcceptsOnlyATrustedCertificateOfTheRightName) {
  const struct {
    const char* certified;
    std::string host;
    bool trusted;
    int result;
  } cases[] = {
      {"DNS:localhost", "localhost", true, 0},
      {"IP:127.0.0.1", "127.0.0.1", true, 0},
      {"DNS:localhost", "localhost", false, kHttpHandshakeFailed},
      {"IP:127.0.0.1", "127.0.0.1", false, kHttpHandshakeFailed},
      {"DNS:other.test", "localhost", true, kHttpHandshakeFailed},
      {"IP:127.0.0.2", "127.0.0.1", true, kHttpHandshakeFailed},
  };
  for (const auto& c : cases) {
    const test::TempDir own, other;
    const auto files = make_certificate(own, c.certified);
    const test::ScopedEnv roots("QAVRA_CA_FILE", c.trusted ? files.file : make_certificate(other, c.certified).file);
    ScriptedServer server(files);
    server.will_reply_ok("hello");
    HttpResponse response;
    EXPECT_EQ(get("https://" + c.host + ":" + server.port(), response), c.result) << c.certified << " " << c.trusted;
    EXPECT_EQ(response.body, c.result == 0 ? "hello" : "");
  }
}

TEST(Https, WritingToAClosedServerRaisesNoSignal) {
  const test::TempDir dir;
  const auto files = make_certificate(dir, "DNS:localhost");
  const test::ScopedEnv roots("QAVRA_CA_FILE", files.file);
  ScriptedServer server(files);
  server.will_hang_up();
  std::signal(SIGPIPE, SIG_DFL);

  HttpConn conn;
  conn.socket = TcpConnect("localhost", static_cast<uint16_t>(std::stoi(server.port())), Budget(kPatientMs));
  ASSERT_EQ(MbedTlsConnInit(conn, "localhost", Budget(kPatientMs)), 0);
  const auto write_fails = [&] { return TcpConnWaitWriteN(conn, "x", Budget(kPatientMs)) == kHttpSendFailed; };
  ASSERT_TRUE(test::wait_until(write_fails));
  EXPECT_TRUE(write_fails());  // The first failure may be a reset; this one is a broken pipe.
}

TEST(EngineLogger, FormatsFiltersAndColoursLines) {
  static std::vector<std::string> lines;
  LogfSetCallback([](const char* line, uint32_t length) { lines.emplace_back(line, length); }, nullptr);
  const std::string long_text(600, 'x');
  Logf(kLogDetail, stderr, "tag", "dropped\n");
  Logf(kLogWarning, stderr, "tag", "abc\r\n");
  Logf(kLogError | kLogRaw, stderr, "tag", "raw");
  Logf(kLogError, stderr, "tag", "%s\n", long_text.c_str());

  const std::string prefix = R"(\[[0-9-]{5} [0-9:]{8}\.[0-9]{4}\] \[tag\] )";
  EXPECT_THAT(lines, ElementsAre(MatchesRegex("\033\\[1;33m" + prefix + "abc\033\\[0m\r\n"), "\033[1;31mraw\033[0m",
                                 MatchesRegex("\n\033\\[1;31m" + prefix + long_text + "\n")));
}

}  // namespace
}  // namespace qavra::engine
