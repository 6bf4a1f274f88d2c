/*
 * Feeds valid and damaged input to the wire parsers, the frame meter and the retry policy, then
 * drives the library through its C interface. The wire and retry tests run on the test's own
 * thread with invented times, so they never sleep. The library tests get results through callbacks
 * that run on the library's thread. They therefore run an empty task there with
 * run_on_library_thread before they read, or let go of, what those callbacks write. Most tables
 * hold one change per row against a valid input, so a failing row names the rule that broke.
 */
#include <gmock/gmock.h>

#include "qxrtc/peer.h"
#include "signal/retry_policy.h"
#include "support/isolation.h"
#include "support/scoped_env.h"
#include "support/wait.h"
#include "wire/channel_open.h"
#include "wire/sdp.h"
#include "wire/signal_message.h"
#include "wire/web_socket_frames.h"

namespace qavra::test {
namespace {

using namespace rtc;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Valid on purpose in awkward ways: the algorithm name is upper case, the digest mixes cases, a
// sha-1 fingerprint comes second, and the second TCP candidate lacks a tcptype. The candidates
// stay last because one test cuts the text at the first of them, and the closing line break lets
// another test append attribute lines to the data section.
const std::string kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:SHA-256 00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:"
    "10:11:12:13:14:15:16:17:18:19:1a:1b:1c:1d:1e:FF\r\n"
    "a=fingerprint:sha-1 00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:data\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\na=setup:actpass\r\na=sctp-port:5001\r\n"
    "a=candidate:1 1 TCP 99 192.0.2.1 9 typ host generation 0 tcptype active\r\n"
    "a=candidate:2 1 TCP 99 192.0.2.1 9 typ host\r\n";

// Changes the first occurrence only. The part must be in the text: otherwise find gives npos and
// replace throws std::out_of_range, so a table row that no longer matches its input fails loudly.
std::string replaced(std::string text, const std::string& part, const std::string& replacement) {
  return text.replace(text.find(part), part.size(), replacement);
}

TEST(Wire, DescriptionNeedsCredentialsAStrongFingerprintAndOneDataSection) {
  const Description offer = parse_sdp(kOffer).value();
  EXPECT_EQ(offer.mid, "data");
  EXPECT_EQ(offer.sctp_port, 5001);
  EXPECT_EQ(offer.fingerprint.algorithm, "sha-256");
  // 0xff ends the sha-256 digest, while the sha-1 one ends in 0x13, so this also shows which
  // fingerprint was kept.
  EXPECT_EQ(offer.fingerprint.digest.back(), 0xff);
  // Of the two TCP candidates only the one with "tcptype active" is kept; the other is dropped
  // without failing the whole description.
  ASSERT_EQ(offer.candidates.size(), 1);
  EXPECT_EQ(offer.candidates[0].transport, Candidate::Transport::kTcpActive);

  // Without its SHA-256 line the offer still has the sha-1 one, which is not enough. Removing
  // ":FF" leaves 31 digest bytes of 32, and 65536 is one past the largest port. The last row puts
  // a second application section ahead of the mid line.
  const std::pair<const char*, const char*> faults[] = {
      {"a=fingerprint:SHA-256", "a=other"},
      {":FF", ""},
      {":FF", ":FG"},
      {"a=ice-pwd", "a=other"},
      {"mid:data", "mid:a\rb"},
      {"setup:actpass", "setup:holdconn"},
      {"port:5001", "port:65536"},
      {"m=application", "m=video"},
      {"a=mid", "m=application 9 DTLS/SCTP 5000\r\na=mid"},
  };
  for (const auto& [part, replacement] : faults) {
    EXPECT_FALSE(parse_sdp(replaced(kOffer, part, replacement))) << part << " -> " << replacement;
  }
}

TEST(Wire, ThePeersMaxMessageSizeDefaultsAsRfc8841Says) {
  // Zero means no limit and becomes the library's own maximum, which also caps 2^40. An unreadable
  // value counts as absent, and in the last row the bad second line leaves the 262144 before it in
  // force.
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 65536},
      {"a=max-message-size:262144\r\n", 262144},
      {"a=max-message-size:0\r\n", WEBRTC_MAX_MESSAGE_SIZE},
      {"a=max-message-size:1099511627776\r\n", WEBRTC_MAX_MESSAGE_SIZE},
      {"a=max-message-size:many\r\n", 65536},
      {"a=max-message-size:262144\r\na=max-message-size:-1\r\n", 262144},
  };
  for (const auto& [line, size] : cases) {
    const auto description = parse_sdp(kOffer + line);
    ASSERT_TRUE(description) << line;
    EXPECT_EQ(description->max_message_size, size) << line;
  }
}

TEST(Wire, ChannelOpenIsReadWithinItsBounds) {
  const std::vector<std::uint8_t> open{3, 0, 1, 0, 0, 0, 0, 0, 0, 2, 0, 1, 'a', 'b', 'p'};
  EXPECT_EQ(parse_channel_open(open), "ab");
  // Tries every shorter prefix, 0 to 14 bytes. The longest lacks only the final 'p', which is no
  // part of the returned label, yet it must be refused too.
  for (std::size_t size = 0; size < open.size(); ++size) EXPECT_FALSE(parse_channel_open(Bytes(open).first(size)));
}

TEST(Wire, IceUrls) {
  // An empty expectation means the URL is refused. Port 3478 and udp fill in what is left out. In
  // "turn:::1:80" the last colon splits off the port, which leaves the address ::1 to be written
  // back in brackets.
  const std::pair<const char*, const char*> cases[] = {
      {"stun:host", "stun:host:3478?transport=udp"},
      {"turn:[::1]?transport=tcp", "turn:[::1]:3478?transport=tcp"},
      {"turn:::1:80?transport=udp", "turn:[::1]:80?transport=udp"},
      {"turns:host", ""},
      {"turn::80", ""},
      {"turn:host:65536", ""},
      {"turn:host?transport=sctp", ""},
  };
  for (const auto& [url, expected] : cases) {
    const auto server = parse_ice_url(url);
    EXPECT_EQ(server ? format_ice_url(*server) : "", expected) << url;
  }
}

TEST(Wire, MalformedSignalMessagesAreRefused) {
  // Has the formatter's key order and no spaces, since the round trip below compares the text
  // exactly.
  const std::string call = R"({"type":"call","call_id":"1","sdp":"v=0","from":"app","timeout_ms":10})";
  EXPECT_EQ(format_signal_message(parse_signal_message(call).value()), call);
  const std::string escaped = replaced(call, "v=0", R"(v=0\u0001)");
  EXPECT_EQ(format_signal_message(parse_signal_message(escaped).value()), escaped);
  // The "10" rows hit timeout_ms, the only place those digits occur. The "app" row shows that a
  // line break is refused in from even when properly escaped, although the sdp may carry escaped
  // control characters.
  const std::pair<const char*, const char*> faults[] = {
      {R"("call")", R"("ring")"},
      {R"("1")", "1"},
      {R"("app")", R"("a\nb")"},
      {R"("v=0")", "null"},
      {"10", "-1"},
      {"10", "1e300"},
      {"10", "1.5"},
      {"}", "}}"},
      // RFC 8259 takes control characters escaped only; and an id would be cut short at a NUL.
      {R"("v=0")", "\"v=0\x01\""},
      {"}", "\x01}"},
      {R"("1")", R"("1\u0000evil")"},
  };
  for (const auto& [part, replacement] : faults) {
    EXPECT_FALSE(parse_signal_message(replaced(call, part, replacement))) << part << " -> " << replacement;
  }
}

/// A frame's head and a payload of `size` bytes; only the head when `size` is past what a test would send.
std::string frame(std::uint8_t opcode, std::uint64_t size, bool final = true, bool masked = false) {
  std::string head{static_cast<char>((final ? 0x80 : 0) | opcode)};
  const char mask_bit = masked ? '\x80' : '\0';
  // Sizes below 126 fit in the second byte itself; 126 there announces two length bytes and 127
  // eight. A size of 300 gives 126, 0x01, 0x2C, highest byte first.
  const int length_bytes = size < 126 ? 0 : size < 65536 ? 2 : 8;
  head += static_cast<char>(mask_bit | (length_bytes == 0 ? size : length_bytes == 2 ? 126 : 127));
  for (int i = length_bytes - 1; i >= 0; --i) head += static_cast<char>(size >> (8 * i));
  // Four key bytes follow the length. The payload is not combined with them, as the tests using
  // this look at lengths and not at content.
  if (masked) head += "mask";
  return size > 65536 ? head : head + std::string(size, 'x');
}

TEST(Wire, AMessageIsMeasuredWithAllItsFragmentsWhereverTheBytesAreCut) {
  constexpr std::size_t kLimit = 300;
  constexpr std::uint8_t kText = 1, kContinuation = 0, kPing = 9;
  // One short of the limit, because the empty text frame that opens each message using these
  // counts as well.
  const std::vector<std::string> empties(MessageMeter::kMaxEmptyFragments - 1, frame(kContinuation, 0, false));
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    /// How many of the frames pass; past them the stream stops, for the reason given.
    std::size_t passing;
    const char* excess = nullptr;
  };
  // Takes its first list by value, so the lists passed in stay usable for further cases.
  const auto with = [](std::vector<std::string> frames, const std::vector<std::string>& more) {
    frames.insert(frames.end(), more.begin(), more.end());
    return frames;
  };
  const auto fullest = with({frame(kText, 0, false)}, with(empties, {frame(kContinuation, 1)}));
  // The pings lie between fragments without counting: 200 + 100 reaches the limit of 300 despite 4
  // ping bytes, and one byte more is refused. The length of 2^63 - 1 comes as a head alone, so it
  // has to be refused before any payload arrives. An empty final fragment counts towards the empty
  // ones, and the count starts afresh with the next message.
  const Case cases[] = {
      {"one frame at the limit", {frame(kText, kLimit), frame(kText, kLimit, true, true)}, 2},
      {"one frame past it", {frame(kText, 1), frame(kText, kLimit + 1)}, 1, "too large"},
      {"fragments at the limit, a ping between",
       {frame(kText, 200, false, true), frame(kPing, 4, true, true), frame(kContinuation, 100, true, true)},
       3},
      {"fragments past it",
       {frame(kText, 200, false), frame(kPing, 4), frame(kContinuation, 100, false), frame(kContinuation, 1)},
       3,
       "too large"},
      {"each message its own limit", {frame(kText, kLimit), frame(kText, 150, false), frame(kContinuation, 150)}, 3},
      {"a length past any buffer",
       {frame(kText, 10, false), frame(kContinuation, ~std::uint64_t{0} >> 1)},
       1,
       "too large"},
      {"as many empty fragments as may be", fullest, fullest.size()},
      {"one more", with({frame(kText, 0, false)}, with(empties, {frame(kContinuation, 0)})), fullest.size() - 1,
       "empty fragments"},
      {"empty fragments of two messages", with(fullest, fullest), 2 * fullest.size()},
  };
  for (const Case& test : cases) {
    std::string stream, passing;
    for (std::size_t i = 0; i < test.frames.size(); ++i) (i < test.passing ? passing : stream) += test.frames[i];
    stream = passing + stream;
    // The whole stream at once, then single bytes, then sevens, so that cuts fall inside heads,
    // lengths and payloads. The outcome must be the same each time.
    for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}}) {
      MessageMeter meter(kLimit);
      std::string admitted, held;
      for (std::size_t at = 0; at < stream.size() && !meter.excess(); at += piece) {
        // Holds what the meter has not yet admitted. Those bytes are offered again with the next
        // piece added, and only the admitted count is removed from the front.
        held += stream.substr(at, piece);
        const std::size_t count = meter.admit(as_bytes(held), {});
        admitted += held.substr(0, count);
        held.erase(0, count);
      }
      // Equal sizes mean that nothing of the refused frame got through, not even its head.
      EXPECT_EQ(admitted.size(), passing.size()) << test.name << ", in pieces of " << piece;
      // An empty substring matches any text, so for the cases that should pass it is the null
      // check below that decides.
      EXPECT_THAT(meter.excess() ? meter.excess() : "", HasSubstr(test.excess ? test.excess : ""))
          << test.name << ", in pieces of " << piece;
      EXPECT_EQ(meter.excess() != nullptr, test.excess != nullptr) << test.name << ", in pieces of " << piece;
    }
  }
}

TEST(Wire, PingsPastTheirAllowanceStopTheStream) {
  using std::chrono::milliseconds;
  constexpr std::uint8_t kText = 1, kPing = 9;
  constexpr int kMost = MessageMeter::kMaxPings;
  constexpr milliseconds kWindow = MessageMeter::kPingWindow;
  const auto start = MessageMeter::Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    milliseconds spacing;
    int pings;
    bool stopped;
  };
  // With spacing kWindow / (kMost + 1) the last of kMost + 1 pings comes less than a window after
  // the first, so it is one too many. At kWindow / kMost, four times the allowance passes, as
  // older pings drop out of the count.
  const Case cases[] = {
      {"as many as may be at once", milliseconds{0}, kMost, false},
      {"one more", milliseconds{0}, kMost + 1, true},
      {"one more within the window", kWindow / (kMost + 1), kMost + 1, true},
      {"spread over windows", kWindow / kMost, 4 * kMost, false},
  };
  // The text message after each ping shows that ordinary traffic does not renew the allowance.
  const std::string unit = frame(kPing, 4, true, true) + frame(kText, 2, true, true);
  for (const Case& test : cases) {
    MessageMeter meter(300);
    std::size_t admitted = 0;
    for (int i = 0; i < test.pings && !meter.excess(); ++i) {
      admitted += meter.admit(as_bytes(unit), start + i * test.spacing);
    }
    EXPECT_EQ(meter.excess() != nullptr, test.stopped) << test.name;
    // The ping leads its unit, so the unit that breaks the allowance adds nothing to the total,
    // not even its text message.
    EXPECT_EQ(admitted, (test.stopped ? kMost : test.pings) * unit.size()) << test.name;
    // The code is kTooBig even while nothing has been exceeded, so it means something only once
    // excess() is set.
    EXPECT_EQ(meter.close_code(), test.stopped ? MessageMeter::kPolicyViolation : MessageMeter::kTooBig) << test.name;
  }
}

TEST(Signalling, RetryWaitsGrowUntilALinkHasStayedUpAWhile) {
  using std::chrono::seconds;
  struct Step {
    /// How long the link was up before it was lost; nothing if it was never made.
    std::optional<seconds> up;
    std::uint64_t random;
    std::int64_t wait_ms;
  };
  // The base wait doubles from 50 to 1600 ms and stays there, and the random number comes on top:
  // 200 + 99 = 299, 1600 + 799 = 2399. Nine seconds up does not reset the base, ten does.
  const Step steps[] = {
      {std::nullopt, 0, 50}, {seconds(0), 0, 100},      {seconds(9), 99, 299}, {std::nullopt, 0, 400},
      {seconds(1), 0, 800},  {std::nullopt, 799, 2399}, {seconds(0), 0, 1600}, {std::nullopt, 0, 1600},
      {seconds(10), 0, 50},  {seconds(0), 0, 100},      {seconds(60), 49, 99},
  };
  RetryPolicy policy;
  RetryPolicy::Clock::time_point now{};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    // An attempt that never made a link reports only its loss, without a call to opened.
    if (const auto up = steps[i].up) {
      policy.opened(now);
      now += *up;
    }
    EXPECT_EQ(policy.lost(now, steps[i].random).count(), steps[i].wait_ms) << "step " << i;
    now += std::chrono::milliseconds(steps[i].wait_ms);
  }
}

/// The text that the offer or answer callbacks get; "failed" from the failure callback.
std::string created(decltype(webrtc_create_offer) create, webrtc_peer_connection* connection) {
  std::string result;
  EXPECT_EQ(create(
                connection, [](void* out, const char* sdp) { *static_cast<std::string*>(out) += sdp; },
                [](void* out, const char*) { *static_cast<std::string*>(out) += "failed"; }, &result),
            WEBRTC_OK);
  // The callbacks write to a local variable, so they must have run before it is returned.
  run_on_library_thread([] {});
  return result;
}

TEST(Library, DescriptionsApplyOnlyInTurnAndStaleHandlesAreHarmless) {
  EXPECT_EQ(webrtc_create_pc_factory(), nullptr);
  const webrtc_pc_callbacks none{};
  webrtc_peer_connection* connection = webrtc_create_peer_connection(start_library(), &none, nullptr);
  webrtc_configuration* configuration = webrtc_get_configuration(connection);
  // Stops before the candidates, leaving a description that names no address to try.
  const std::string offer = kOffer.substr(0, kOffer.find("a=candidate"));

  // With no remote offer to answer, the call itself still returns WEBRTC_OK; the failure arrives
  // through the callback.
  EXPECT_EQ(created(webrtc_create_answer, connection), "failed");
  EXPECT_EQ(webrtc_set_remote_sdp(connection, offer.c_str(), WEBRTC_SDP_ANSWER), WEBRTC_ERROR_INVALID_STATE);
  // A local description has to be one the library created; the peer's text is refused as an
  // argument, not as a matter of state.
  EXPECT_EQ(webrtc_set_local_sdp(connection, offer.c_str(), WEBRTC_SDP_OFFER), WEBRTC_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(webrtc_set_remote_sdp(connection, offer.c_str(), WEBRTC_SDP_OFFER), WEBRTC_OK);
  EXPECT_EQ(webrtc_set_remote_sdp(connection, offer.c_str(), WEBRTC_SDP_OFFER), WEBRTC_ERROR_INVALID_STATE);
  const std::string answer = created(webrtc_create_answer, connection);
  // The answer repeats the offer's mid and settles its actpass by taking the active role.
  EXPECT_THAT(answer, testing::AllOf(HasSubstr("a=mid:data\r\n"), HasSubstr("a=setup:active\r\n")));
  EXPECT_EQ(webrtc_set_local_sdp(connection, answer.c_str(), WEBRTC_SDP_ANSWER), WEBRTC_OK);
  EXPECT_EQ(webrtc_set_configuration(connection, configuration), WEBRTC_ERROR_INVALID_STATE);

  std::string buffer(answer.size(), '\0');
  // A buffer of exactly the text's length has no room for the closing NUL, so the call gives a
  // negative result. One more byte is enough, and the count returned leaves the NUL out. It lands
  // on the string's own terminator.
  EXPECT_LT(webrtc_get_local_sdp(connection, buffer.data(), answer.size()), 0);
  EXPECT_EQ(webrtc_get_local_sdp(connection, buffer.data(), answer.size() + 1), answer.size());

  webrtc_destroy_peer_connection(connection);
  EXPECT_EQ(webrtc_create_data_channel(connection, "0"), WEBRTC_ERROR_INVALID_HANDLE);
  // The configuration belongs to its connection, so its handle goes stale with it.
  EXPECT_EQ(webrtc_config_add_ice_server(configuration, "stun:host", "", ""), WEBRTC_ERROR_INVALID_HANDLE);
}

TEST(Library, UnusableBindAddressFailsTheConnectionInsteadOfWideningIt) {
  // The first cannot be parsed; the second is well formed but from a range reserved for
  // documentation, so no interface should have it.
  for (const char* address : {"not-an-address", "203.0.113.1"}) {
    const ScopedEnv bind("QXRTC_BIND_ADDRESS", address);
    std::atomic<int32_t> event = 0;
    const webrtc_pc_callbacks callbacks{
        .on_event = [](void* out, int32_t value) { *static_cast<std::atomic<int32_t>*>(out) = value; },
        .context = &event};
    webrtc_peer_connection* connection = webrtc_create_peer_connection(start_library(), &callbacks, nullptr);
    webrtc_set_local_sdp(connection, created(webrtc_create_offer, connection).c_str(), WEBRTC_SDP_OFFER);
    EXPECT_TRUE(wait_until([&] { return event == WEBRTC_EVENT_LOCAL_FAILURE; })) << address;
    webrtc_destroy_peer_connection(connection);
    // Callbacks still under way write to event, which ends with this iteration.
    run_on_library_thread([] {});
  }
}

TEST(Library, WithOnlyLoopbackUpItGathersThereAndWarns) {
  if (rerun_without_network()) return;
  const ScopedEnv every_interface("QXRTC_BIND_ADDRESS", "");
  // Static because lambdas passed as plain C callbacks cannot capture, and because the log
  // callback stays set after the test returns.
  static std::vector<std::string> warnings, candidates;  // The library's thread writes them.
  start_library();
  webrtc_set_log_callback([](const char* text, int32_t) { warnings.emplace_back(text); }, WEBRTC_LOG_WARNING);
  const webrtc_pc_callbacks callbacks{
      .on_ice_candidate = [](void*, const char* text) { candidates.emplace_back(text); }};
  webrtc_peer_connection* connection = webrtc_create_peer_connection(start_library(), &callbacks, nullptr);
  webrtc_set_local_sdp(connection, created(webrtc_create_offer, connection).c_str(), WEBRTC_SDP_OFFER);
  const auto gathered = [] {
    bool any = false;
    // Looks at the list on the thread that fills it, so no lock is needed.
    run_on_library_thread([&] { any = !candidates.empty(); });
    return any;
  };
  // Also keeps the Each check below from passing on an empty list.
  ASSERT_TRUE(wait_until(gathered));
  webrtc_destroy_peer_connection(connection);
  run_on_library_thread([] {});
  EXPECT_THAT(candidates, testing::Each(HasSubstr(" 127.0.0.1 ")));
  EXPECT_THAT(warnings, Contains(HasSubstr("only this host reaches")));
}

TEST(Library, StatisticsAreBoundedAndReportedToTheLog) {
  static std::vector<std::string> lines;
  // Waits for lines still to be logged, then hands them over and leaves the list empty, so each
  // call sees only what came since the last.
  const auto take_lines = [] {
    run_on_library_thread([] {});
    return std::exchange(lines, {});
  };
  start_library();
  webrtc_set_log_callback([](const char* text, int32_t) { lines.emplace_back(text); }, WEBRTC_LOG_INFO);

  char id[] = "id";
  webrtc_qavra_create_conn_stat(id, "here", "there");
  // More events than a record keeps: the newest, 999, is reported and the oldest, 0, is gone. The
  // line break in the data turns into a space, so one event stays one log line.
  for (int i = 0; i < 1000; ++i) webrtc_qavra_add_app_event_stat(id, i, "forged\nline");
  webrtc_qavra_conn_stat_report_and_reset(id);
  const auto report = take_lines();
  EXPECT_THAT(report, Contains("[stats] id=id app_event=999 forged line"));
  EXPECT_THAT(report, Not(Contains(HasSubstr("app_event=0 "))));

  // Gets the record's id through the context pointer, which is why id is a writable array and not
  // a literal.
  const auto note = [](void* record, const webrtc_server_event* event) {
    webrtc_qavra_add_device_event_stat(static_cast<char*>(record), event->type, event->timestamp, event->data);
  };
  EXPECT_EQ(webrtc_qavra_signal_events_list(R"([{"type":3,"ts":4,"data":"up"}])", note, id), WEBRTC_OK);
  for (const int value : {2, 7}) webrtc_qavra_add_app_distribution_stat(id, 1, value);
  webrtc_qavra_destroy_conn_stat(id);
  webrtc_qavra_add_app_event_stat(id, 1, "too late");
  webrtc_qavra_conn_stat_report_and_reset(id);
  // Exactly three lines in this order, so neither the events reported earlier nor the one added
  // after the record was destroyed may show up. The mean is (2 + 7) / 2 = 4.5.
  EXPECT_THAT(take_lines(), ElementsAre(HasSubstr("local=here remote=there"), HasSubstr("device_event=3 time=4 up"),
                                        HasSubstr("count=2 min=2 max=7 mean=4.5")));
}

}  // namespace
}  // namespace qavra::test
