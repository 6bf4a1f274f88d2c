/*
 * Tests the transport's C interface with both ends of a connection in one process, and two of its
 * internal parts alone. The fixture initialises the library and starts a service; when a call
 * comes in, the service hands its connection to one End, while call() puts the outgoing one into
 * the other. Each End turns its callbacks into lines of text, which the tests wait for and compare
 * in order. An End destroys the handle that it still holds, so tests that destroy one themselves
 * take it out or clear it.
 */
#include <gmock/gmock.h>
#include <qavra/transport.h>

#include <atomic>
#include <cstring>

#include "foundation/text.h"
#include "support/cloud_fixture.h"
#include "support/events.h"
#include "support/log_capture.h"
#include "support/race.h"
#include "support/scoped_env.h"
#include "transport/engine_options.h"
#include "transport/video_bootstrap.h"

namespace qavra::test {
namespace {

using namespace testing;

QavraTransportVideoFrame video_frame(bool key, const char* payload) {
  // The fields are stream, media type, flags, a reserved zero, timestamp and length. The payload
  // is only pointed to, so the text must outlive the frame.
  return {{1, QAVRA_TRANSPORT_MEDIA_VIDEO_H264, key, 0, 40, static_cast<uint32_t>(std::strlen(payload))}, payload};
}

template <typename Frame>
std::string payload_of(const Frame& frame) {
  // The length comes from the header, as a received payload need not end in a zero byte.
  return {static_cast<const char*>(frame.payload), frame.header.length};
}

TEST(VideoBootstrap, HoldsTheFirstKeyFrameAndTheLastDeltasUntilTheChannelOpens) {
  // A letter is a frame, a capital a key frame. The channel is closed before the bar, and open after it.
  for (const auto& [offered, sent] :
       {std::pair{"|abCd", "Cd"}, {"aBcdef|g", "Bdefg"}, {"AbCd|e", "Cde"}, {"Ab|Cd", "AbCd"}}) {
    transport::VideoBootstrap bootstrap;
    std::string wire;
    bool open = false;
    const auto sender = [&](const QavraTransportVideoFrame& frame) -> QavraError {
      // Answers as a channel that is not open yet. The bootstrap has to absorb that error, since
      // each offered frame is expected to return OK, even one that is dropped.
      if (open) wire += payload_of(frame);
      return open ? QAVRA_ERROR_OK : QAVRA_ERROR_TRANSPORT_INVALID_HANDLE;
    };
    for (const char letter : std::string_view(offered)) {
      open |= letter == '|';
      if (letter == '|') continue;
      // This buffer ends with the turn of the loop, so a frame that is held for later has to be a
      // copy.
      const char payload[] = {letter, '\0'};
      const QavraTransportVideoFrame frame = video_frame(std::isupper(letter), payload);
      // Once the bootstrap has done its work, frames go straight to the sender. In "aBcdef|g", a
      // is dropped for want of a key frame and c to make room; B, d, e and f go out once g finds
      // the channel open.
      EXPECT_EQ(bootstrap.bootstrap_required() ? bootstrap.send(frame, sender, nullptr) : sender(frame),
                QAVRA_ERROR_OK);
    }
    EXPECT_EQ(wire, sent) << offered;
  }
}

TEST(EngineLogLevel, FallsBackUnlessItIsALevel) {
  // The whole text has to be a number from 0 to 17; an empty one, 18, -1 and "3x" all give 11.
  for (const auto& [text, level] : {std::pair{"", 11}, {"0", 0}, {"17", 17}, {"18", 11}, {"-1", 11}, {"3x", 11}}) {
    const ScopedEnv variable("QAVRA_PEMO_LOG_LEVEL", text);
    EXPECT_EQ(transport::engine_log_level(), level) << text;
  }
}

/// One end of a connection, which notes what it is told.
struct End : Events {
  ~End() { qavra_transport_conn_destroy(conn); }

  // The callbacks are plain C function pointers, so the End travels as the user pointer and must
  // outlive its registration.
  static void note(void* self, std::string event) { static_cast<End*>(self)->add(std::move(event)); }

  template <typename Frame>
  static void note_frame(QavraTransportConn*, const Frame* frame, void* self) {
    const QavraTransportFrameHeader& h = frame->header;
    // Writes stream, type, flags, timestamp and payload: "frame 1 66 0 40 delta" is a frame of
    // stream 1 and type 66, without flags, at time 40.
    note(self,
         string_printf("frame %u %u %u %u ", h.stream_id, h.media_type, h.flags, h.timestamp) + payload_of(*frame));
  }

  void observe() {
    // The subscription callbacks must return a value: the comma notes the event first and then
    // yields 0.
    static constexpr QavraTransportConnCallbacks kCallbacks{
        .on_state_changed = [](auto*, uint32_t state, QavraError error,
                               void* self) { note(self, string_printf("state %u %d", state, error)); },
        .on_request_key_frame = [](auto*, uint8_t id, void* self) { note(self, string_printf("key %u", id)); },
        .on_subscribe_video = [](auto*, uint8_t id,
                                 void* self) { return note(self, string_printf("+video %u", id)), 0; },
        .on_unsubscribe_video = [](auto*, uint8_t id, void* self) { note(self, string_printf("-video %u", id)); },
        .on_subscribe_audio = [](auto*, uint8_t id,
                                 void* self) { return note(self, string_printf("+audio %u", id)), 0; },
        .on_unsubscribe_audio = [](auto*, uint8_t id, void* self) { note(self, string_printf("-audio %u", id)); },
        .on_audio_frame = note_frame,
        .on_video_frame = note_frame,
        .on_stream_message = [](auto*, const QavraTransportStreamMessage* message,
                                void* self) { note(self, string_printf("message type %u", message->type)); },
    };
    EXPECT_EQ(qavra_transport_conn_set_callbacks(conn, &kCallbacks, this), QAVRA_ERROR_OK);
  }

  // Atomic because the service's callback sets it on another thread than the test's.
  std::atomic<QavraTransportConn*> conn = nullptr;
  std::function<void()> on_accepted;  ///< Runs inside on_connected.
};

/// A process that calls itself through a real cloud.
class Transport : public Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qavra_transport_init(), QAVRA_ERROR_OK);
    start_service();
  }

  void start_service() {
    const std::string credential = CloudFixture::credential();
    // The options only point to the text, so the credential is kept in a variable until the
    // service has started.
    const QavraTransportConnServiceOptions options{credential.c_str(), {cloud_.endpoint().c_str()}};
    const QavraTransportConnServiceObserver observer{.on_connected = [](auto*, QavraTransportConn* conn, void* callee) {
      // The handle is stored first, for observe() and the hook both use it; the callbacks are set
      // before the hook, so that what it causes is noted.
      static_cast<End*>(callee)->conn = conn;
      static_cast<End*>(callee)->observe();
      if (static_cast<End*>(callee)->on_accepted) static_cast<End*>(callee)->on_accepted();
    }};
    ASSERT_EQ(qavra_transport_conn_service_start(&options, &observer, &callee_, &service_), QAVRA_ERROR_OK);
  }

  // Expects a running service, so a test that stops it has to start another.
  void TearDown() override { EXPECT_EQ(qavra_transport_conn_service_stop(service_), QAVRA_ERROR_OK); }

  void call(bool cached_first = false) {
    const QavraTransportConnectOptions options{CloudFixture::kDevice,
                                               CloudFixture::kToken,
                                               {cloud_.endpoint().c_str()},
                                               QAVRA_TRANSPORT_CONNECT_CACHE_ON,
                                               cached_first};
    // The call writes to a plain pointer, which an atomic cannot lend. It returns before the
    // connection is up; state 2 tells of that later.
    QavraTransportConn* conn = nullptr;
    ASSERT_EQ(qavra_transport_connect(&options, &conn), QAVRA_ERROR_OK);
    caller_.conn = conn;
  }

  void call_and_wait(bool cached_first = false) {
    call(cached_first);
    // The connection may already be up by now, so this relies on hearing the present state as well
    // as later changes.
    caller_.observe();
    ASSERT_TRUE(caller_.wait_for("state 2 0"));
  }

  const LogCapture log_;
  CloudFixture cloud_;
  // Has to follow cloud_, which supplies its value.
  const ScopedEnv roots_{"QAVRA_CA_FILE", cloud_.ca_file()};
  QavraTransportConnService* service_ = nullptr;
  // Declared last and so destroyed first: the connections go while the cloud is still there.
  End callee_, caller_;
};

TEST_F(Transport, CarriesFramesAndRequestsAfterACacheMiss) {
  // Nothing has been cached yet, so trying the cache first must end in the fallback that the log
  // reports.
  call_and_wait(true);
  EXPECT_TRUE(log_.contains("explicit_fallback_started"));

  // The first delta has no key frame before it: sending it succeeds, yet it must be absent from
  // the list at the end.
  for (const auto& frame : {video_frame(false, "dropped"), video_frame(true, "key"), video_frame(false, "delta")}) {
    EXPECT_EQ(qavra_transport_send_video_frame(caller_.conn, &frame), QAVRA_ERROR_OK);
  }
  // The list at the end is compared in order, so the video has to arrive before other kinds are
  // sent.
  ASSERT_TRUE(callee_.wait_for("frame 1 66 0 40 delta"));
  QavraTransportAudioFrame audio{{2, QAVRA_TRANSPORT_MEDIA_AUDIO_AAC, 3, 0, 7, 5}, "sound"};
  const QavraTransportStreamMessage message{.type = QAVRA_TRANSPORT_MEDIA_STREAM_MESSAGE};
  EXPECT_EQ(qavra_transport_send_audio_frame(caller_.conn, &audio), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_transport_send_stream_message(caller_.conn, &message), QAVRA_ERROR_OK);
  ASSERT_TRUE(callee_.wait_for("message type 0"));
  uint8_t stream_id = 0;
  for (const auto request :
       {qavra_transport_request_key_frame, qavra_transport_subscribe_video, qavra_transport_unsubscribe_video,
        qavra_transport_subscribe_audio, qavra_transport_unsubscribe_audio}) {
    // Each request gets its own number, from 1 for the key frame to 5 for the last, so the list
    // shows which one arrived.
    EXPECT_EQ(request(caller_.conn, ++stream_id), QAVRA_ERROR_OK);
  }
  ASSERT_TRUE(callee_.wait_for("-audio 5"));

  // The same frame was accepted above, so the reserved field alone causes the refusal.
  audio.header.reserved = 1;
  EXPECT_EQ(qavra_transport_send_audio_frame(caller_.conn, &audio), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qavra_transport_disconnect(caller_.conn), QAVRA_ERROR_OK);
  // Not waited for: the disconnect must have reported the final state before it returned.
  EXPECT_EQ(caller_.all().back(), "state 3 0");
  ASSERT_TRUE(callee_.wait_for("state 3 6012"));
  // The callee's handle is still valid, only its connection is over, hence a different error from
  // that of a destroyed one.
  EXPECT_EQ(qavra_transport_subscribe_video(callee_.conn, 1), QAVRA_ERROR_NOT_CONNECTED);
  EXPECT_THAT(callee_.all(),
              ElementsAre("state 2 0", "frame 1 66 1 40 key", "frame 1 66 0 40 delta", "frame 2 3 3 7 sound",
                          "message type 0", "key 1", "+video 2", "-video 3", "+audio 4", "-audio 5", "state 3 6012"));
}

TEST_F(Transport, RequestsOnTheNetworkThreadWaitForTheChannelsWithoutHoldingItUp) {
  std::vector<QavraError> results;
  std::chrono::steady_clock::duration held{};
  // Set before the call, because the hook runs inside on_connected, when the channels may not be
  // open yet.
  callee_.on_accepted = [&] {
    const auto start = std::chrono::steady_clock::now();
    using Request = QavraError (*)(QavraTransportConn*, uint8_t);
    // The last request serves as the mark to wait for: once "-audio 2" has arrived, the three
    // before it should have too.
    for (const auto& [request, stream_id] : {std::pair<Request, int>{qavra_transport_subscribe_video, 1},
                                             {qavra_transport_subscribe_audio, 2},
                                             {qavra_transport_request_key_frame, 3},
                                             {qavra_transport_unsubscribe_audio, 2}}) {
      results.push_back(request(callee_.conn, static_cast<uint8_t>(stream_id)));
    }
    held = std::chrono::steady_clock::now() - start;
  };
  call_and_wait();
  ASSERT_TRUE(caller_.wait_for("-audio 2"));
  EXPECT_THAT(results, Each(QAVRA_ERROR_OK));
  EXPECT_LT(held, std::chrono::seconds(1));  // It was 2 s, for channels that opened in a few milliseconds.
  std::vector<std::string> requests;
  // Leaves out the state changes, so that only the requests and their order are compared.
  std::ranges::copy_if(caller_.all(), std::back_inserter(requests),
                       [](const auto& e) { return !e.starts_with("state"); });
  EXPECT_THAT(requests, ElementsAre("+video 1", "+audio 2", "key 3", "-audio 2"));
}

TEST_F(Transport, AHandleThatArrivesAfterADisconnectIsClosed) {
  call();
  // Comes straight after the call, without waiting for state 2, so the connection is still being
  // made.
  EXPECT_EQ(qavra_transport_disconnect(caller_.conn), QAVRA_ERROR_OK);
  caller_.observe();
  // The callee did get a connection and saw it end, so the late handle was closed rather than left
  // open.
  EXPECT_TRUE(callee_.wait_for("state 3 6012"));
  EXPECT_THAT(caller_.all(), ElementsAre("state 3 0"));
}

TEST_F(Transport, AHandleThatArrivesAfterADestroyIsClosed) {
  call();
  // Taking the handle out leaves null behind, so the End does not destroy it again.
  qavra_transport_conn_destroy(caller_.conn.exchange(nullptr));
  EXPECT_TRUE(callee_.wait_for("state 3 6012"));
}

TEST_F(Transport, ADestroyedConnectionAndAStoppedServiceAreRefused) {
  call_and_wait();
  QavraTransportConn* const destroyed = caller_.conn.exchange(nullptr);
  qavra_transport_conn_destroy(destroyed);
  // Repeated on purpose: a second destroy must do no harm.
  qavra_transport_conn_destroy(destroyed);
  const QavraTransportVideoFrame frame = video_frame(true, "key");
  EXPECT_EQ(qavra_transport_disconnect(destroyed), QAVRA_ERROR_ALREADY_DESTROYED);
  EXPECT_EQ(qavra_transport_send_video_frame(destroyed, &frame), QAVRA_ERROR_ALREADY_DESTROYED);
  EXPECT_EQ(qavra_transport_request_key_frame(destroyed, 1), QAVRA_ERROR_ALREADY_DESTROYED);
  EXPECT_EQ(qavra_transport_conn_set_user_data(destroyed, this), QAVRA_ERROR_ALREADY_DESTROYED);
  // This getter has no error to return, so a refusal shows as null.
  EXPECT_EQ(qavra_transport_conn_get_user_data(destroyed), nullptr);

  ASSERT_EQ(qavra_transport_conn_service_stop(service_), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_transport_conn_service_stop(service_), QAVRA_ERROR_ALREADY_DESTROYED);
  // Kept because start_service() overwrites service_, which TearDown then stops.
  QavraTransportConnService* const stopped = service_;
  start_service();

  // The next of each kind is not reached through the stale handle.
  call();
  size_t bytes = 0;
  EXPECT_NE(caller_.conn, destroyed);
  EXPECT_NE(service_, stopped);
  qavra_transport_conn_destroy(destroyed);
  EXPECT_EQ(qavra_transport_conn_service_stop(stopped), QAVRA_ERROR_ALREADY_DESTROYED);
  // The new connection still answers, so destroying the stale handle did not reach it. TearDown
  // shows the same for the new service.
  EXPECT_EQ(qavra_transport_conn_get_send_buffer_used(caller_.conn, &bytes), QAVRA_ERROR_OK);
}

TEST_F(Transport, CallsThatRaceTheDestroyOfAConnectionAreRefusedOnceItHasReturned) {
  for (int round = 0; round < 3; ++round) {
    // Not waited for, so the destroy may fall while the connection is still being made.
    call();
    QavraTransportConn* const conn = caller_.conn.exchange(nullptr);
    size_t bytes = 0;
    // Results before the destroy returns are not judged, as either outcome is fair then. The
    // helper joins its thread before it returns, so the captured locals live long enough.
    race_destroy(
        "conn", [&] { return qavra_transport_conn_get_send_buffer_used(conn, &bytes); },
        [&] { qavra_transport_conn_destroy(conn); });
  }
}

TEST_F(Transport, ADisconnectEndsEvenAfterUninitAndInit) {
  call_and_wait();
  qavra_transport_uninit();
  // The handle outlives the uninit: it is refused for now, and works again after the next init.
  EXPECT_EQ(qavra_transport_disconnect(caller_.conn), QAVRA_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(qavra_transport_init(), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_transport_disconnect(caller_.conn), QAVRA_ERROR_OK);
  EXPECT_EQ(caller_.all().back(), "state 3 0");
}

TEST_F(Transport, ADisconnectThatTheEngineIgnoresEndsByItselfAndKeepsOthersOut) {
  const ScopedEnv staged("QAVRA_AV_TRANSPORT_TEST_DISCONNECT_INVALID_HANDLE", "1");
  call_and_wait();
  // On a thread of its own, because this disconnect blocks while the test goes on.
  std::jthread first([&] { EXPECT_EQ(qavra_transport_disconnect(caller_.conn), QAVRA_ERROR_OK); });
  // The log line proves that the first disconnect is under way; without it the second might come
  // first and be the one that succeeds.
  ASSERT_TRUE(log_.wait_for("using_fake_invalid_handle_seam"));
  EXPECT_EQ(qavra_transport_disconnect(caller_.conn), QAVRA_ERROR_IN_USE);
  qavra_transport_conn_destroy(caller_.conn);
  // The destroy came while the first disconnect was pending, and the final state must still be
  // reported by the time it returns.
  EXPECT_EQ(caller_.all().back(), "state 3 0");
  first.join();
  // Already destroyed above, so the End must not do it again.
  caller_.conn = nullptr;
}

}  // namespace
}  // namespace qavra::test
