// Media that goes to another process and comes back.
#include <csignal>
#include <functional>
#include <thread>

#include "e2e/fixtures.h"
#include "support/log_capture.h"
#include "support/sound_server.h"

namespace qavra::test {
namespace {

using namespace testing;

// Matched as whole text against the events that a Speaker or Screen records, so it must keep their
// exact spelling.
constexpr char kRendering[] = "state 2";

/// The first byte of each frame received.
std::string marks(Conn& conn) {
  std::string result;
  // front() needs at least one byte, so this helper may be used only where no empty frames are
  // sent.
  for (const Conn::Frame& frame : conn.frames()) result += frame.bytes.front();
  return result;
}

// The test unpacks this with a structured binding, so the order of the members matters. The name
// ends up in the test's name and must be unique and made of letters and digits.
struct AudioCase {
  const char* name;
  QavraMediaCodec codec;
  QavraAudioFormat format;
};

class EncodedAudio : public WithMirror, public WithParamInterface<AudioCase> {};

TEST_P(EncodedAudio, ArrivesUnchangedAndPlays) {
  const auto [name, codec, format] = GetParam();
  const Samples sound = tone(format.sample_rate_hz, 440, 1);
  // With two channels the same tone goes into both, so listening to channel 0 is enough later on.
  const auto packets = encode_audio(codec, format, format.channels == 2 ? interleave(sound, sound) : sound);
  // An AAC packet holds 1024 samples, which at 16000 Hz gives 1024000 / 16000 = 64 ms. A rate that
  // doesn't divide evenly would be rounded down, and the expected timestamps would drift.
  const std::int64_t packet_ms = codec == QAVRA_MEDIA_CODEC_AAC ? 1024'000 / format.sample_rate_hz : 20;

  Conn conn;
  AudioFeed feed;
  Speaker speaker;
  ASSERT_OK(qavra_audio_encoded_input_attach(feed, conn, kStream));
  ASSERT_OK(qavra_audio_output_attach(speaker, conn, kStream));
  ASSERT_TRUE(conn.connect());
  ASSERT_OK(qavra_audio_output_start_raw_dump(speaker));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Submitted times are in microseconds while received ones are in milliseconds: the third AAC
    // packet goes out with 1000 * 64 * 2 = 128000.
    const auto frame = audio_frame(codec, format, packets[i], 1000 * packet_ms * static_cast<std::int64_t>(i));
    ASSERT_OK(qavra_audio_encoded_input_submit_frame(feed, &frame));
  }
  // The dump may be stopped only after the last packet is back, or its tail would be missing from
  // the comparison below.
  ASSERT_TRUE(conn.wait_for_frames(packets.size()) && conn.sync());
  ASSERT_OK(qavra_audio_output_stop_raw_dump(speaker));

  std::string sent;
  const auto received = conn.frames();
  const std::int64_t first_ms = received.at(0).timestamp_ms;  // Since the runtime began.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::string bytes(packets[i].begin(), packets[i].end());
    // Times are compared relative to the first frame, so for AAC the frame with index 3 must come
    // 192 ms after it.
    EXPECT_THAT(received[i], FieldsAre(kStream, codec, first_ms + packet_ms * i, bytes)) << i;
    sent += bytes;
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole binary dump.
  EXPECT_TRUE(raw_dump() == sent);

  // What is heard has its channels interleaved while sound holds just one, hence the factor. Half
  // of the clip is enough, which leaves room for sound lost or still buffered.
  ASSERT_TRUE(speaker.wait_for_sound(sound.size() * format.channels / 2));
  const Samples heard = channel_of(speaker.heard(), 0, format.channels);
  // Only the last tenth of a second is measured, past any start-up silence. That is 44 whole
  // periods of 440 Hz, at 8000 Hz as at 16000 Hz. The wait above ensures that there are enough
  // samples to cut from.
  const SampleSpan stretch = SampleSpan(heard).last(format.sample_rate_hz / 10);
  EXPECT_GT(tone_amplitude(stretch, format.sample_rate_hz, 440), 4000);
  EXPECT_GE(speaker.count(kRendering), 1);

  // The last figures outlive the binding.
  QavraAudioOutputDebugSnapshot debug{};
  ASSERT_OK(qavra_audio_output_detach(speaker));
  ASSERT_OK(qavra_audio_output_get_debug_snapshot(speaker, &debug));
  EXPECT_THAT(debug, FieldsAre(codec, format.sample_rate_hz, format.channels));
  // Read without waiting, so the detach must have reported its final state by the time it
  // returned.
  EXPECT_EQ(speaker.all().back(), "state 0");
}

// The cases vary rate and channel count along with the codec, so that mono, stereo, 8000 Hz and
// 16000 Hz are all covered. The empty prefix leaves test names that end in just the case's name.
INSTANTIATE_TEST_SUITE_P(, EncodedAudio,
                         Values(AudioCase{"G711A", QAVRA_MEDIA_CODEC_G711A, kNarrowband},
                                AudioCase{"Pcm", QAVRA_MEDIA_CODEC_PCM, {16000, 2, 16}},
                                AudioCase{"Aac", QAVRA_MEDIA_CODEC_AAC, {16000, 1, 16}},
                                AudioCase{"Opus", QAVRA_MEDIA_CODEC_OPUS, {8000, 2, 16}},
                                AudioCase{"AmrNb", QAVRA_MEDIA_CODEC_AMR_NB, kNarrowband}),
                         [](const auto& test) { return test.param.name; });

class EncodedVideo : public WithMirror, public WithParamInterface<QavraMediaCodec> {};

TEST_P(EncodedVideo, ArrivesUnchangedAndPlays) {
  const Clip clip({.codec = GetParam(), .frames = 20});
  Conn conn;
  VideoFeed feed(GetParam());
  Screen screen;
  ASSERT_OK(qavra_video_encoded_input_attach(feed, conn, kStream));
  ASSERT_OK(qavra_video_output_attach(screen, conn, kStream));
  ASSERT_TRUE(conn.connect());
  ASSERT_OK(qavra_video_output_start_raw_dump(screen));

  std::string sent;
  // Units go out one at a time, each after the previous one has come back. That makes index i
  // valid in frames() and ties a failure to its unit. The time is left open here, as the pictures
  // are matched by it further down.
  for (std::size_t i = 0; i < clip.units.size(); ++i) {
    ASSERT_OK(feed.submit(clip.frame(i)));
    ASSERT_TRUE(conn.wait_for_frames(i + 1));
    EXPECT_THAT(conn.frames()[i], FieldsAre(kStream, GetParam(), _, clip.units[i])) << i;
    sent += clip.units[i];
  }
  ASSERT_TRUE(conn.sync());
  ASSERT_OK(qavra_video_output_stop_raw_dump(screen));
  EXPECT_TRUE(raw_dump() == sent);

  // A busy machine may skip pictures, but each one shown is the one of its time.
  ASSERT_TRUE(wait_until([&] { return screen.picture_count() >= 3; }) && screen.wait_for(kRendering));
  const auto received = conn.frames();
  const auto shown = screen.take_pictures();
  // The reference pictures are made in the pixel format the screen received, so that the bytes can
  // be compared directly.
  const auto expected = clip.pictures(shown.front().shape.format);
  for (const Screen::Picture& picture : shown) {
    // A picture carries microseconds and a received frame milliseconds, so 40000 looks for 40. The
    // position found is also the index of the reference picture, since frames came back in the
    // order of the clip's units.
    const auto frame = std::ranges::find(received, picture.pts_us / 1000, &Conn::Frame::timestamp_ms);
    ASSERT_NE(frame, received.end()) << picture.pts_us;
    // A threshold in place of equality allows for the small differences of lossy coding, while a
    // picture from another moment should fall below it.
    EXPECT_GT(psnr(picture.bytes, expected[frame - received.begin()]), 35) << picture.pts_us;
  }
  // The size is reported when it becomes known, not again with every picture.
  EXPECT_EQ(screen.count("size 320x180"), 1);

  QavraVideoOutputMetricsSnapshot metrics{};
  ASSERT_OK(qavra_metrics_video_output_get_snapshot(screen, &metrics));
  EXPECT_TRUE(metrics.conn_connected && metrics.startup_rendered);
  // Connecting, first input and first picture must carry times in that order; equal milliseconds
  // are accepted.
  EXPECT_THAT(metrics.first_input_monotonic_ms,
              AllOf(Ge(metrics.connected_at_ms), Le(metrics.first_rendered_monotonic_ms)));
}

// Every codec other than the first two is named Mjpeg here. A new value needs a branch of its own,
// because duplicate test names are rejected.
INSTANTIATE_TEST_SUITE_P(, EncodedVideo, Values(kH264, kH265, kMjpeg), [](const auto& test) {
  return test.param == kH264 ? "H264" : test.param == kH265 ? "H265" : "Mjpeg";
});

using Call = WithMirror;

TEST_F(Call, CapturedSoundAndPicturesArePlayedAndResumeAfterAReconnect) {
  // Declared first and so destroyed last, the server outlives the tone's process and the audio
  // objects that use it.
  const SoundServer server;
  // The tone is played into the sound server, which is where the microphone picks it up.
  const Process room({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=440", "-f", "pulse", "tone"});
  Conn conn;
  Microphone microphone;
  Camera camera;
  Speaker speaker;
  Screen screen;
  ASSERT_OK(qavra_audio_output_attach(speaker, conn, kStream));
  ASSERT_OK(qavra_video_output_attach(screen, conn, kStream));
  ASSERT_OK(qavra_audio_input_attach(microphone, conn, kStream));
  ASSERT_OK(qavra_audio_input_start(microphone));
  // The camera is started before it is attached and the microphone the other way round, so both
  // orders are exercised.
  ASSERT_OK(qavra_video_input_start(camera));
  ASSERT_OK(qavra_video_input_attach(camera, conn, kStream));

  // The second round attaches and starts nothing again: the bindings and the running capture must
  // survive the disconnect.
  for (int call = 0; call < 2; ++call) {
    ASSERT_TRUE(conn.connect()) << call;
    // Counted anew in each round, so that sound from the first call can't satisfy the second.
    const std::size_t before = speaker.heard().size();
    EXPECT_TRUE(wait_until([&] {
      const Samples heard = speaker.heard();
      // The size check comes first and also guards last(400), which needs that many samples. 400
      // samples at 8000 Hz are 50 ms, or 22 periods of the tone.
      return heard.size() >= before + 8000 && tone_amplitude(SampleSpan(heard).last(400), 8000, 440) > 2000;
    })) << call;
    EXPECT_TRUE(screen.wait_for_more(15)) << call;
    ASSERT_OK(qavra_conn_disconnect(conn));
  }
  // One event for both calls: a reconnect at the same size doesn't report it again.
  EXPECT_EQ(screen.count("size 320x240"), 1);
  EXPECT_THAT(speaker.all(), Not(Contains(StartsWith("error"))));
  EXPECT_THAT(screen.all(), Not(Contains(StartsWith("error"))));
}

TEST_F(Call, ADumpThatLosesFramesSaysSoWhenItStopsWhilePlayingGoesOn) {
  const LogCapture log;
  Conn conn;
  AudioFeed feed;
  Speaker speaker;
  ASSERT_OK(qavra_audio_encoded_input_attach(feed, conn, kStream));
  ASSERT_OK(qavra_audio_output_attach(speaker, conn, kStream));
  ASSERT_TRUE(conn.connect());
  ASSERT_OK(qavra_audio_output_start_raw_dump(speaker));
  // Waits relative to what has already arrived, so it can be called repeatedly. A failing ASSERT
  // in here leaves only the lambda, and the test itself runs on.
  const auto send = [&](std::size_t frames) {
    const std::size_t before = conn.frame_count();
    for (std::size_t i = 0; i < frames; ++i) ASSERT_OK(feed.submit('a'));
    ASSERT_TRUE(conn.wait_for_frames(before + frames) && conn.sync());
  };
  send(5);
  ASSERT_TRUE(speaker.wait_for(kRendering));
  EXPECT_THAT(speaker.all(), Not(Contains(StartsWith("error"))));

  // Someone deletes the dump while it is being written.
  std::filesystem::remove_all(log_root_ / "logging/media_raw_dump");
  send(5);
  EXPECT_TRUE(log.wait_for("[downlink_raw_dump] ended reason=frame_lost"));
  // The first stop hands over the write failure and finishes the dump; stopping again then finds
  // nothing to report.
  EXPECT_EQ(qavra_audio_output_stop_raw_dump(speaker), QAVRA_ERROR_FILE_WRITE_FAILED);
  EXPECT_OK(qavra_audio_output_stop_raw_dump(speaker));

  // Playing goes on, and the output's state never left it.
  const std::size_t heard = speaker.heard().size();
  send(25);
  EXPECT_TRUE(wait_until([&] { return speaker.heard().size() > heard; }));
  EXPECT_THAT(speaker.all(), Not(Contains(StartsWith("error"))));
  EXPECT_THAT(speaker.all(), Not(Contains("state 3")));
}

TEST_F(Call, ALateViewerHasAKeyFrameAskedForAndBeginsWithIt) {
  // Six units with a key frame every three make units 0 and 3 the key frames.
  const Clip clip({.frames = 6, .key_frame_interval = 3});
  VideoFeed feed;
  Conn early, late;
  ASSERT_OK(qavra_video_encoded_input_attach(feed, early, 1));
  ASSERT_OK(qavra_video_encoded_input_attach(feed, late, 2));
  ASSERT_TRUE(early.connect());
  EXPECT_EQ(feed.count("key frame"), 1);

  for (std::size_t i = 0; i < clip.units.size(); ++i) {
    // The late viewer joins just before unit 2, which depends on earlier pictures. That unit must
    // be withheld from it, and unit 3 is the first it gets.
    if (i == 2) {
      ASSERT_TRUE(late.connect());
      EXPECT_EQ(feed.count("key frame"), 2);
    }
    ASSERT_OK(feed.submit(clip.frame(i)));
    ASSERT_TRUE(early.wait_for_frames(i + 1));
  }
  ASSERT_TRUE(late.wait_for_frames(3));
  EXPECT_THAT(late.frames(), ElementsAre(FieldsAre(2, kH264, _, clip.units[3]), FieldsAre(2, kH264, _, clip.units[4]),
                                         FieldsAre(2, kH264, _, clip.units[5])));

  ASSERT_OK(qavra_conn_request_key_frame(late, 2));
  ASSERT_OK(qavra_conn_request_key_frame(late, 1));  // Nothing is sent on that stream.
  // By now both requests have had their chance to arrive. The two connects made two events and
  // only the request for stream 2 adds one, which gives three.
  ASSERT_TRUE(late.sync());
  EXPECT_EQ(feed.count("key frame"), 3);
}

TEST_F(Call, AViewerThatStallsOrDiesLeavesTheOthersAlone) {
  const auto failing_peer = start_mirror(cloud_.endpoint(), CloudFixture::kSecondDevice);
  Conn healthy, failing;
  Camera camera;
  AudioFeed feed;
  Screen screen;
  ASSERT_OK(qavra_video_output_attach(screen, healthy, kStream));
  // Both connections share one camera and one feed, so a sender held up by the failing viewer
  // would show at the healthy one.
  for (Conn* conn : {&failing, &healthy}) {
    ASSERT_OK(qavra_video_input_attach(camera, *conn, kStream));
    ASSERT_OK(qavra_audio_encoded_input_attach(feed, *conn, 2));
  }
  ASSERT_OK(qavra_video_input_start(camera));
  ASSERT_TRUE(healthy.connect() && screen.wait_for_more());
  ASSERT_TRUE(failing.connect(CloudFixture::kSecondDevice) && failing.wait_for_frames(3));

  // Large frames, until the queue to the stalled viewer is full. The other one gets them all, that last one too.
  failing_peer->signal(SIGSTOP);
  const AudioPacket packet(60'000, 1);
  const auto frame = audio_frame(QAVRA_MEDIA_CODEC_G711A, kNarrowband, packet);
  QavraError error = QAVRA_ERROR_OK;
  // Counting from 1 makes sent the number of frames submitted so far. The wait also runs after the
  // submit that reports the error, which is how the last frame is checked at the healthy viewer.
  // Only an error ends the loop.
  for (long sent = 1; !error; ++sent) {
    error = qavra_audio_encoded_input_submit_frame(feed, &frame);
    ASSERT_TRUE(wait_until([&] { return std::ranges::count(healthy.frames(), 2, &Conn::Frame::stream_id) == sent; }));
  }
  EXPECT_TRUE(screen.wait_for_more());

  // SIGKILL also ends a process that is stopped, so there is no need to continue it first.
  failing_peer->signal(SIGKILL);
  ASSERT_TRUE(wait_until([&] { return failing.state() == QAVRA_CONN_STATE_DISCONNECTED; }));
  // Once the dead viewer is disconnected, its full queue no longer turns a submit into an error.
  EXPECT_OK(feed.submit('a'));
  EXPECT_TRUE(screen.wait_for_more());
  EXPECT_THAT(screen.all(), Not(Contains(StartsWith("error"))));
}

TEST_F(Call, AudioFlowsOnlyWhileItsGateIsOpen) {
  Conn conn;
  AudioFeed feed;
  Speaker speaker;
  ASSERT_OK(qavra_audio_encoded_input_attach(feed, conn, kStream));
  // Submitting before there is a connection succeeds, but the mark is dropped and must not turn up
  // later.
  EXPECT_OK(feed.submit('0'));
  ASSERT_TRUE(conn.connect());

  // Letters must come back and digits must not. The output's attach opens the gate, as do
  // subscribing to audio and attaching the feed; unsubscribing and either detach close it.
  // Subscribing to video under the same id, or unsubscribing a neighbouring stream, changes
  // nothing.
  const struct {
    char mark;
    std::function<QavraError()> change;
  } steps[] = {
      {'a', [&] { return qavra_audio_output_attach(speaker, conn, kStream); }},
      {'1', [&] { return qavra_conn_unsubscribe_audio(conn, kStream); }},
      {'2', [&] { return qavra_conn_subscribe_video(conn, kStream); }},
      {'b', [&] { return qavra_conn_subscribe_audio(conn, kStream); }},
      {'c', [&] { return qavra_conn_unsubscribe_audio(conn, kStream + 1); }},
      {'3', [&] { return qavra_audio_output_detach(speaker); }},
      {'d', [&] { return qavra_audio_encoded_input_attach(feed, conn, kStream); }},
      {'4', [&] { return qavra_audio_encoded_input_detach(feed, conn); }},
      {'e', [&] { return qavra_audio_encoded_input_attach(feed, conn, kStream); }},
  };
  for (const auto& [mark, change] : steps) {
    ASSERT_OK(change()) << mark;
    // The change has to take effect at the sender before the mark is submitted, or the mark would
    // meet the old gate.
    ASSERT_TRUE(conn.sync());
    EXPECT_OK(feed.submit(mark)) << mark;
  }
  // The last mark is awaited before comparing, so a digit that slipped through would already stand
  // among the letters.
  ASSERT_TRUE(wait_until([&] { return marks(conn).ends_with('e'); }));
  EXPECT_EQ(marks(conn), "abcde");
}

TEST_F(Call, VideoStopsWhenUnsubscribedAndResumesWithAKeyFrameRequest) {
  // Every unit is a key frame, so a unit that fails to arrive was held back by the subscription
  // and not for want of a key frame.
  const Clip clip({.frames = 3, .key_frame_interval = 1});
  Conn conn, witness;
  VideoFeed feed;
  for (Conn* viewer : {&conn, &witness}) {
    ASSERT_OK(qavra_video_encoded_input_attach(feed, *viewer, kStream));
    ASSERT_TRUE(viewer->connect());
  }

  ASSERT_OK(qavra_conn_unsubscribe_video(conn, kStream));
  ASSERT_TRUE(conn.sync());
  ASSERT_OK(feed.submit(clip.frame(0)));
  // The witness shows that unit 0 really was sent. Should it leak to the unsubscribed viewer, it
  // would be the front frame checked at the end.
  ASSERT_TRUE(witness.wait_for_frames(1));

  ASSERT_OK(qavra_conn_subscribe_video(conn, kStream));
  // Two events come from the two connects, and the third from subscribing again.
  ASSERT_TRUE(feed.wait_for("key frame", 3));
  ASSERT_OK(feed.submit(clip.frame(1)));
  ASSERT_TRUE(conn.wait_for_frames(1));
  EXPECT_EQ(conn.frames().front().bytes, clip.units[1]);
}

TEST_F(Call, ADisplacedObjectFallsSilentMayTakeItsStreamBackAndOutlivesTheConnection) {
  Conn conn;
  AudioFeed first_feed, second_feed;
  Speaker first, second;
  ASSERT_TRUE(conn.connect());
  ASSERT_OK(qavra_audio_encoded_input_attach(first_feed, conn, kStream));
  // Attaching a second object to the same stream displaces the first without an error; the output
  // below behaves the same way.
  ASSERT_OK(qavra_audio_encoded_input_attach(second_feed, conn, kStream));
  ASSERT_OK(qavra_audio_output_attach(first, conn, kStream));
  ASSERT_OK(qavra_audio_output_attach(second, conn, kStream));

  const auto send = [&](char mark) {
    // The displaced feed still accepts frames, but its mark must not show up among those received.
    EXPECT_OK(first_feed.submit('x'));
    for (int i = 0; i < 10; ++i) EXPECT_OK(second_feed.submit(mark));
  };
  send('a');
  ASSERT_TRUE(second.wait_for_sound(800) && conn.wait_for_frames(10) && conn.sync());
  EXPECT_THAT(first.heard(), IsEmpty());

  ASSERT_OK(qavra_audio_output_attach(first, conn, kStream));
  send('b');
  ASSERT_TRUE(first.wait_for_sound(800) && conn.wait_for_frames(20));
  EXPECT_EQ(marks(conn), "aaaaaaaaaabbbbbbbbbb");

  conn.handle.destroy();
  send('c');
  const QavraAudioOutputOptions options{};
  for (Speaker* speaker : {&first, &second}) {
    EXPECT_EQ(speaker->all().back(), "state 0");
    // Options are accepted only by a detached output, so success shows that destroying the
    // connection released both.
    EXPECT_OK(qavra_audio_output_set_options(*speaker, &options)) << "still attached";
  }
}

TEST_F(Call, PicturesWaitForTheirSoundAlsoOnceItsOutputIsAttachedLateOrAnewOrGivenAnotherDevice) {
  using namespace std::chrono_literals;
  using SteadyClock = std::chrono::steady_clock;
  constexpr QavraAudioFormat kWideband{16000, 1, 16};
  const Clip clip({.frames = 30, .key_frame_interval = 30});
  const QavraAudioAoutCallbacks silent{.on_frame = [](QavraAudioAout*, const QavraAudioPcmFrame*, void*) {}};
  enum Change { kAttachedAnew, kAnotherDevice, kAttachedLate };
  for (const Change change : {kAttachedAnew, kAnotherDevice, kAttachedLate}) {
    SCOPED_TRACE(change);
    // Declared before the speaker, so that the device outlives the output that may be using it.
    Owned<QavraAudioAout, qavra_audio_aout_destroy> other_device{qavra_audio_aout_create_callback, &silent};
    Conn conn;
    Speaker speaker;
    Screen screen;
    AudioFeed sound;
    VideoFeed pictures;
    if (change != kAttachedLate) {
      ASSERT_OK(qavra_audio_output_attach(speaker, conn, kStream));
    }
    ASSERT_OK(qavra_video_output_attach(screen, conn, kStream));
    ASSERT_OK(qavra_video_output_attach_view(screen, screen.view()));
    ASSERT_OK(qavra_audio_encoded_input_attach(sound, conn, kStream));
    ASSERT_OK(qavra_video_encoded_input_attach(pictures, conn, kStream));
    ASSERT_TRUE(conn.connect());

    // 20 ms of sound and a picture every 40 ms, on one clock. Between 2 s and 3 s the sound is held back, and then sent
    // at once.
    const AudioPacket block(640, 0x10);
    std::vector<QavraAudioEncodedFrame> held;
    const auto start = SteadyClock::now();
    SteadyClock::time_point stall_end;
    for (int64_t at_ms = 0; at_ms < 4000; at_ms += 20) {
      // Sleeping until a time counted from the start keeps delays in the loop from adding up.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(at_ms));
      if (at_ms == 1000) {
        if (change != kAttachedLate) {
          ASSERT_OK(qavra_audio_output_detach(speaker));
        }
        if (change == kAnotherDevice) {
          // The device is exchanged between detach and attach, while the output is unbound.
          ASSERT_OK(qavra_audio_output_set_aout(speaker, other_device));
        }
        ASSERT_OK(qavra_audio_output_attach(speaker, conn, kStream));
        // The detach closed this end's own sound too, which the mirror sends back.
        ASSERT_OK(qavra_audio_encoded_input_detach(sound, conn));
        ASSERT_OK(qavra_audio_encoded_input_attach(sound, conn, kStream));
      }
      held.push_back(audio_frame(QAVRA_MEDIA_CODEC_PCM, kWideband, block, at_ms * 1000));
      // From 2000 to 2980 ms 50 blocks pile up, and at 3000 ms they leave together with the
      // current one, each with its original time. Outside the stall, a block leaves as soon as it
      // is added.
      if (at_ms < 2000 || at_ms >= 3000) {
        for (const QavraAudioEncodedFrame& frame : std::exchange(held, {})) {
          ASSERT_OK(qavra_audio_encoded_input_submit_frame(sound, &frame));
        }
      }
      if (at_ms == 3000) stall_end = SteadyClock::now();
      if (at_ms % 40 == 0) {
        // The clip has 30 units and starts over at 1200 ms, where index 30 % 30 = 0 is a key frame
        // again and can be decoded.
        QavraVideoEncodedFrame picture = clip.frame(at_ms / 40 % clip.units.size());
        // Replaces the clip's own time, which would jump back at each repeat, with the clock that
        // the sound uses.
        picture.pts_us = at_ms * 1000;
        ASSERT_OK(pictures.submit(picture));
      }
    }

    // Following the sound, the pictures stand still while it is held, and go on with it.
    std::vector<SteadyClock::time_point> shown;
    for (const Screen::Picture& picture : screen.take_pictures()) shown.push_back(picture.shown);
    SteadyClock::duration longest_gap{};
    for (std::size_t i = 1; i < shown.size(); ++i) {
      // Gaps that end in the first 1.5 s are left out, as start-up and the change at 1 s may cause
      // pauses of their own.
      if (shown[i] > start + 1500ms) longest_gap = std::max(longest_gap, shown[i] - shown[i - 1]);
    }
    // The sound pauses for about a second. Pictures that ignored it would keep coming about every
    // 40 ms and never reach 700 ms.
    EXPECT_GE(longest_gap, 700ms);
    EXPECT_LE(longest_gap, 1300ms);
    // 25 pictures are sent from 3000 ms on, so 20 leaves room for a few skipped ones.
    EXPECT_GE(std::ranges::count_if(shown, [&](auto at) { return at > stall_end; }), 20);
  }
}

TEST_F(Call, TheViewMayChangeInMidCallAndAStreamThatCannotBeDecodedFailsItsOutput) {
  Conn conn;
  Camera camera;
  VideoFeed feed(kMjpeg);
  // other comes before screen and so outlives it, since the output of screen ends up drawing into
  // the view of other.
  Screen other, screen, failing;
  const QavraVideoOutputOptions hardware{QAVRA_VIDEO_DECODER_PREFERENCE_HARDWARE};  // Never for MJPEG.
  ASSERT_OK(qavra_video_output_set_options(failing, &hardware));
  ASSERT_OK(qavra_video_output_attach(failing, conn, 2));
  ASSERT_OK(qavra_video_encoded_input_attach(feed, conn, 2));
  ASSERT_OK(qavra_video_output_attach(screen, conn, kStream));
  ASSERT_OK(qavra_video_input_attach(camera, conn, kStream));
  ASSERT_OK(qavra_video_input_start(camera));
  ASSERT_TRUE(conn.connect() && screen.wait_for_more());

  ASSERT_OK(feed.submit(Clip({.codec = kMjpeg, .frames = 1}).frame(0)));
  ASSERT_TRUE(failing.wait_for("error " + std::to_string(QAVRA_ERROR_VIDEO_DECODER_CODEC_UNSUPPORTED)));
  EXPECT_GE(failing.count("state 3"), 1);

  ASSERT_OK(qavra_video_output_attach_view(screen, other.view()));
  // Counted once the new view is attached: from then on, not one more picture may reach the old
  // one.
  const std::size_t shown = screen.picture_count();
  ASSERT_OK(qavra_conn_request_key_frame(conn, kStream));
  ASSERT_TRUE(other.wait_for_more());
  EXPECT_EQ(screen.picture_count(), shown);
}

TEST_F(Call, AnUndecodablePictureFailsItsOutputOnlyUntilTheNextPictureIsShown) {
  const Clip clip({.frames = 10});
  Conn conn;
  VideoFeed feed;
  Screen screen;
  ASSERT_OK(qavra_video_encoded_input_attach(feed, conn, kStream));
  ASSERT_OK(qavra_video_output_attach(screen, conn, kStream));
  ASSERT_TRUE(conn.connect());
  for (std::size_t i = 0; i < 5; ++i) ASSERT_OK(feed.submit(clip.frame(i)));
  ASSERT_TRUE(screen.wait_for(kRendering));

  // The length 5 is needed because the literal begins with zero bytes, where the constructor
  // without a length would stop at once.
  const std::string garbage = std::string("\0\0\0\1\x65", 5) + std::string(200, '\xff');
  // One millisecond before five frame durations, which places it between the units on either side
  // and keeps the times rising.
  QavraVideoEncodedFrame undecodable = encoded_frame(kH264, garbage, 5 * Clip::kFrameDurationUs - 1000);
  undecodable.width = clip.options.width;
  undecodable.height = clip.options.height;
  ASSERT_OK(feed.submit(undecodable));
  const std::string failure = "error " + std::to_string(QAVRA_ERROR_VIDEO_DECODER_INPUT_REJECTED);
  ASSERT_TRUE(screen.wait_for(failure));
  for (std::size_t i = 5; i < clip.units.size(); ++i) ASSERT_OK(feed.submit(clip.frame(i)));
  ASSERT_TRUE(screen.wait_for(kRendering, 2));
  const auto events = screen.all();
  const auto failed = std::ranges::find(events, "state 3");
  ASSERT_NE(failed, events.end());
  // Searching from the failure onwards proves the order: rendering was reported again after it,
  // not just twice overall.
  EXPECT_NE(std::find(failed, events.end(), kRendering), events.end());
}

TEST_F(Call, AViewsCallbackMayEndWhatAnotherThreadIsEnding) {
  for (const bool preview : {true, false}) {
    // Declared first, so that it outlives the screen whose callback writes to it.
    Events events;
    Conn conn;
    Camera camera;
    Screen screen;
    // The callback and the test's thread both make this same call, so two threads end the same
    // thing at once.
    const auto end = [&] { return preview ? qavra_video_input_stop(camera) : qavra_video_output_detach(screen); };
    screen.on_first_picture = [&] {
      events.add("shown");
      std::this_thread::sleep_for(200ms);  // By then the test's own call is waiting for this callback.
      EXPECT_OK(end());
      events.add("ended");
    };
    ASSERT_OK(preview ? qavra_video_input_attach_preview(camera, screen)
                      : qavra_video_output_attach(screen, conn, kStream));
    ASSERT_OK(qavra_video_input_attach(camera, conn, kStream));
    ASSERT_TRUE(conn.connect());
    ASSERT_OK(qavra_video_input_start(camera));

    ASSERT_TRUE(events.wait_for("shown")) << preview;
    // This call overlaps the one inside the callback. If each waited for the other, neither would
    // return and "ended" would never be recorded.
    EXPECT_OK(end());
    EXPECT_TRUE(events.wait_for("ended")) << preview;
  }
}

TEST_F(Call, AnyObjectMayBeDestroyedFirstInMidCallOrAllAtOnce) {
  // Must equal the number of entries in destroy: a missing one would leave an empty function,
  // which throws when called.
  constexpr int kObjects = 7;
  const SoundServer server;
  const Clip clip({.frames = 1});
  // Rounds 0 to 6 each begin with a different object, and round 7 destroys everything from
  // separate threads.
  for (int first = 0; first <= kObjects; ++first) {
    SCOPED_TRACE(first);
    Conn conn;
    Microphone microphone;
    Camera camera;
    AudioFeed audio_feed;
    VideoFeed video_feed;
    Speaker speaker;
    Screen screen, preview;
    ASSERT_OK(qavra_audio_output_attach(speaker, conn, kStream));
    ASSERT_OK(qavra_video_output_attach(screen, conn, kStream));
    ASSERT_OK(qavra_audio_input_attach(microphone, conn, kStream));
    ASSERT_OK(qavra_video_input_attach(camera, conn, kStream));
    ASSERT_OK(qavra_audio_encoded_input_attach(audio_feed, conn, 2));
    ASSERT_OK(qavra_video_encoded_input_attach(video_feed, conn, 2));
    ASSERT_OK(qavra_video_input_attach_preview(camera, preview));
    ASSERT_OK(qavra_audio_input_start(microphone));
    ASSERT_OK(qavra_video_input_start(camera));
    // Sound and pictures must be flowing first, so that the objects are destroyed while in use.
    ASSERT_TRUE(conn.connect() && speaker.wait_for(kRendering) && screen.wait_for_more(1));
    ASSERT_OK(audio_feed.submit('a'));
    ASSERT_OK(video_feed.submit(clip.frame(0)));

    const std::function<void()> destroy[kObjects] = {
        [&] { conn.handle.destroy(); },
        [&] { microphone.input.destroy(); },
        [&] { speaker.output.destroy(); },
        [&] { camera.input.destroy(); },
        [&] { screen.output.destroy(); },
        [&] { preview.output.destroy(); },
        [&] { audio_feed.input.destroy(), video_feed.input.destroy(); },
    };
    if (first == kObjects) {
      run_on_threads(kObjects, [&](int i) { destroy[i](); });
      continue;
    }
    for (int i = 0; i < kObjects; ++i) {
      // The order wraps around: with first = 5 it is 5, 6, 0, 1, 2, 3, 4.
      destroy[(first + i) % kObjects]();
      std::this_thread::sleep_for(15ms);  // Whatever is left streams on for a moment.
    }
  }
}

}  // namespace
}  // namespace qavra::test
