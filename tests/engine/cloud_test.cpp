/*
 * Pins down, by fixed examples, how requests to the service are signed, how a connect string
 * becomes a route, how long a cached route lasts, and what device start and peer lookup send and
 * make of the replies. The service tests share a fixture: a reply is queued on the scripted
 * server, the call is made with the fixture's configuration, and then the result, the request
 * received, the route filled in and the redirects reported are checked. Queuing comes first, since
 * the call reads its reply before it returns.
 */
#include <gmock/gmock.h>

#include <tuple>

#include "engine/cloud/connect_cache.h"
#include "engine/cloud/envelope.h"
#include "engine/cloud/service.h"
#include "engine/cloud/signature.h"
#include "engine/logger.h"
#include "engine/service_replies.h"
#include "support/scripted_server.h"

namespace qavra::engine {
namespace {

using namespace testing;
using test::ScriptedServer;

TEST(Signature, EqualsVectorsFromPythonsHmac) {
  EXPECT_EQ(sign_request("https://host:8443/v1/start", R"({"a":1})", "secret"),
            "LFvJbaFp4IHOEQ5QjWbA56IvDNDk-wwbuqIS3J4GKcY");
  // Query parameters out of order and differing in case, with an empty body.
  EXPECT_EQ(sign_request("http://host/p?b=2&a=1&B=3", "", "key"), "ds-SRzLTnGayEGmQ7EjA5y4EvRuTydIA8sWPKEALfic");
  EXPECT_EQ(sign_request("https://host", "x", "key"), "EGhlSa1FFNWKswllyxoR-9DK-qSDujwTuVv8lDkP1U8");
}

TEST(ConnectString, NeedsAnAddressAndForgivesTheRest) {
  const auto decode = [](const std::string& route) { return decode_connect_string(connect_string(route)); };
  // Builds a route whose address and token have the given lengths, so that the limits can be tried
  // from both sides.
  const auto with_lengths = [&](size_t address, size_t token) {
    return decode(R"({"signal_addr":")" + std::string(address, 'a') + R"(","signal_token":")" +
                  std::string(token, 't') + R"(","ttl":1e99})");
  };
  // The longest address and token that are kept; a ttl of 1e99 does not fit an int and is clamped
  // to INT_MAX.
  EXPECT_THAT(with_lengths(511, 255), Optional(FieldsAre(SizeIs(511), SizeIs(255), INT_MAX)));
  // One character more and the token is dropped whole, not cut short, while the route stands.
  EXPECT_THAT(with_lengths(1, 256), Optional(FieldsAre("a", "", _)));
  // A token that is not a string reads as empty, and a negative ttl as 0.
  EXPECT_THAT(decode(R"({"signal_addr":"a","signal_token":7,"ttl":-1})"), Optional(FieldsAre("a", "", 0)));
  // Without a usable address there is no route, so one that is too long fails the whole string.
  EXPECT_FALSE(with_lengths(512, 1));
  for (const char* route : {"{}", R"({"signal_addr":1})", R"(["signal_addr"])", "{"})
    EXPECT_FALSE(decode(route)) << route;
  EXPECT_FALSE(decode_connect_string("not base64!"));
  EXPECT_FALSE(decode_connect_string(""));
}

TEST(ConnectCache, KeepsEachPeersOwnRouteUntilItExpires) {
  ConnectCache cache;
  const std::string prefix(31, 'p');
  cache.replace(prefix + "1", {"old", "", 500}, 1000);
  cache.replace(prefix + "1", {"new", "", 60}, 1000);
  // A route with a ttl of 0 is not stored, and leaves the one before it in place: "new" is still
  // found below.
  cache.replace(prefix + "1", {"without ttl", "", 0}, 1000);
  // The keys are 32 characters long and differ in the last alone, so neither a shared beginning
  // nor a neighbour may match.
  EXPECT_FALSE(cache.take(prefix, 1000));
  EXPECT_FALSE(cache.take(prefix + "2", 1000));
  // Stored at 1000 for 60, the route is still good at 1059.
  EXPECT_THAT(cache.take(prefix + "1", 1059), Optional(Field(&SignalRoute::address, "new")));
  EXPECT_FALSE(cache.take(prefix + "1", 1060));
  // Asking with an earlier time does not bring it back: the entry is gone, not just hidden by the
  // clock.
  EXPECT_FALSE(cache.take(prefix + "1", 1000));
}

class Service : public Test {
 protected:
  int start() {
    return start_device(
        cfg_, [&](const std::string& location) { redirects_.push_back(location); }, route_);
  }

  ScriptedServer server_;
  // Reads the server's address, so server_ must be declared before it.
  EngineConfig cfg_{.endpoint = server_.url(), .uk = {"camera", "secret"}};
  SignalRoute route_;
  // Gathers the locations from all the starts of one test, in order.
  std::vector<std::string> redirects_;
};

TEST_F(Service, DeviceStartSendsItsMembersInOrderAndSigned) {
  const auto request_body = [&] {
    server_.will_reply_ok(route_reply());
    std::srand(1);  // As in two new processes.
    EXPECT_EQ(start(), 0);
    const std::string request = server_.next_request();
    // The headers hold no brace, so the first one begins the body; the signature is then
    // recomputed over exactly these bytes.
    const std::string body = request.substr(request.find('{'));
    EXPECT_THAT(request, StartsWith("POST /v1/start HTTP/1.1\r\n"));
    EXPECT_THAT(request, HasSubstr("Content-Type:application/json;charset=UTF-8\r\nAuthorization: QXSigV2 camera." +
                                   sign_request("http://host/v1/start", body, "secret") + "\r\n\r\n"));
    return body;
  };
  const auto has_members = [](const std::string& network, const std::string& flags) {
    return MatchesRegex(R"(\{"local_id":"camera","chip":"aarch64","os":"macos","network":")" + network +
                        R"(","sdkver":"0.1.4","p2p_protocols":\["qxwebrtc2"\],)" + flags +
                        R"(,"nonce":"[0-9a-f]{32}","ts":0\})");
  };
  const std::string first = request_body();
  EXPECT_THAT(first, has_members("wifi", R"("wakeup":0,"restricted_network":0)"));
  EXPECT_THAT(route_, FieldsAre("wss://signal", "ticket", _));
  // With the same seed before both starts, a nonce drawn from rand() alone would repeat and make
  // the bodies equal.
  EXPECT_NE(request_body(), first);

  // The same 1 is sent as "4g" for the network and as -1 for the two flags; unset, they were
  // "wifi" and 0.
  const int on = 1;
  for (const int option : {QAVRA_OPT_NETWORK_TYPE, QAVRA_OPT_WAKEUP, QAVRA_OPT_RESTRICTED_NETWORK}) {
    cfg_.set_option(option, &on);
  }
  cfg_.set_option(QAVRA_OPT_ICCID, "8986");
  EXPECT_THAT(request_body(), has_members("4g", R"("wakeup":-1,"restricted_network":-1,"iccid":"8986")"));
}

TEST_F(Service, NoRefusalReadsAsSuccess) {
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  // An error status wins even over a body with a good route. The two replace() calls edit the text
  // {"code":0 by position: 2 to 5 is the member's name, which becomes "none", and 8 is its value,
  // which becomes the string "denied".
  const std::pair<std::string, int> cases[] = {
      {"HTTP/1.1 401 No\r\n\r\n" + route_reply(), 401},
      {"HTTP/1.1 302 Found\r\nLocation: http://portal\r\n\r\n", 302},
      {"HTTP/1.1 200 OK\r\nX-Qx-Redirect: 1\r\n\r\n" + route_reply(), kServiceRedirected},
      {ok + R"({"code":40102,"message":"expired"})", kServiceTokenExpired},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\n" + route_reply(), kHttpConnectionReset},
      {"220 mail ready\r\n", QAVRA_E_UNEXPECTED_RESPONSE},
      {"HTTP/1.1 2", QAVRA_E_UNEXPECTED_RESPONSE},
      {"HTTP/1.1 200 OK\r\nContent-Le", QAVRA_E_UNEXPECTED_RESPONSE},
      {ok, QAVRA_E_UNEXPECTED_RESPONSE},
      {ok + "<html>", QAVRA_E_UNEXPECTED_RESPONSE},
      {ok + "[0]", QAVRA_E_UNEXPECTED_RESPONSE},
      {ok + R"({"code":200,"data":null})", QAVRA_E_UNEXPECTED_RESPONSE},
      {ok + R"({"code":0,"data":{"connect_str":"AAAA"}})", QAVRA_E_UNEXPECTED_RESPONSE},
      {ok + route_reply().replace(2, 4, "none"), QAVRA_E_UNEXPECTED_RESPONSE},
      {ok + route_reply().replace(8, 1, R"("denied")"), QAVRA_E_UNEXPECTED_RESPONSE},
  };
  // A reply that is understood stays out of the log: its data may hold a token.
  LogfSetCallback([](const char* line, uint32_t) { EXPECT_THAT(line, Not(HasSubstr("denied"))); }, nullptr);
  for (const auto& [reply, result] : cases) {
    server_.will_reply(reply);
    EXPECT_EQ(start(), result) << reply;
  }
  // Of all the cases, just the 302 with a Location reaches the callback.
  EXPECT_THAT(redirects_, ElementsAre("http://portal"));
}

TEST_F(Service, AFailureKeepsTheServersCodeAndWordsOnOneLine) {
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  // The code in the body goes before the HTTP status, 40101 over 401; without a JSON body the
  // status is used, as for 503. CR and LF each become a space, hence the two in "token  X".
  // Success comes last, to show that it clears the failure before it.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"HTTP/1.1 401 No\r\n\r\n"
       R"({"code":40101,"message":"the token\r\nX: is bad"})",
       40101, "the token  X: is bad"},
      {ok + R"({"code":40102,"message":"expired"})", 40102, "expired"},
      {"HTTP/1.1 503 Busy\r\n\r\n<html>", 503, "HTTP status 503"},
      {"HTTP/1.1 302 Found\r\nLocation: http://portal\r\n\r\n", 302, "redirected to http://portal"},
      {ok + "[0]", QAVRA_E_UNEXPECTED_RESPONSE, "the reply is not a JSON object"},
      {ok + R"({"code":0,"data":{}})", QAVRA_E_UNEXPECTED_RESPONSE, "the reply has no connect_str"},
      {ok + route_reply(), 0, ""},
  };
  for (const auto& [reply, code, reason] : cases) {
    server_.will_reply(reply);
    start();
    EXPECT_THAT(last_service_failure(), FieldsAre(code, reason)) << reply;
  }
  cfg_.endpoint = "http://127.0.0.1:1";
  start();
  EXPECT_THAT(last_service_failure(),
              FieldsAre(kHttpRefused,
                        "the server refused the connection: nothing listens at 127.0.0.1 port 1; check "
                        "the endpoint, and that the server is running"));
}

TEST_F(Service, LookupCarriesTheTokenUnsignedAndPrefersTheOuterTtl) {
  // The outer ttl counts if it is positive, else the inner one: 60 over 300, 300 when the outer is
  // 0, and 0 when neither is positive.
  for (const auto& [outer, inner, expected] : {std::array{60, 300, 60}, {0, 300, 300}, {-5, 0, 0}}) {
    server_.will_reply_ok(route_reply(outer, inner));
    // The quotes in the peer's name must be escaped in the JSON body, which is compared to its
    // last byte.
    ASSERT_EQ(look_up_peer(cfg_, "token", "a \"peer\"", nullptr, route_), 0);
    EXPECT_EQ(route_.ttl_seconds, expected);
    EXPECT_THAT(server_.next_request(), AllOf(StartsWith("POST /v1/connect "), Not(HasSubstr("QXSigV2")),
                                              EndsWith("Authorization: Bearer token\r\n\r\n"
                                                       R"({"peer_id":"a \"peer\""})")));
  }
}

}  // namespace
}  // namespace qavra::engine
