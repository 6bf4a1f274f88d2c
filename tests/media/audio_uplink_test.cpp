/*
 * Checks the audio uplink from captured sound to the encoded frames that its sink receives. Some
 * tests run a microphone and speaker against a `SoundServer` and wait for recordings or states;
 * others use a device record without a backend and feed it blocks by hand, which gives exact
 * times. Downlinks serve as the far end that makes sound in the room and as the peer that decodes
 * what was sent. The remaining tests deal with refused options, stopping and destroying from
 * callbacks and threads, and leaving the process in mid-stream.
 */
#include <qavra/uplink_audio.h>

#include <atomic>
#include <future>

#include "audio/device/device.h"
#include "media/audio_rig.h"
#include "media/uplink/capture_clock.h"
#include "support/live_record.h"
#include "support/sound_server.h"

namespace qavra::test {
namespace {

using testing::ElementsAre;

/// An uplink on the default microphone, unless it is given another device.
class Uplink {
 public:
  // Sink and observer both keep `this`, so the object must not move. They are set before any
  // start, so no frame or state is missed.
  explicit Uplink(const QavraMediaUplinkAudioOptions& options = {.format = kNarrowband}) {
    QavraAudioAin* created = nullptr;
    EXPECT_EQ(qavra_audio_apple_create_audio_toolbox_ain(&created), QAVRA_ERROR_OK);
    ain.reset(created);
    EXPECT_EQ(qavra_media_uplink_audio_create(&handle), QAVRA_ERROR_OK);
    EXPECT_EQ(qavra_media_uplink_audio_set_options(handle, &options), QAVRA_ERROR_OK);
    qavra_media_uplink_audio_set_observer(handle, &kObserver, this);
    qavra_media_uplink_audio_set_sink(handle, &kSink, this);
  }
  // The handle may be null here, when a test has already destroyed the uplink from its sink.
  ~Uplink() { qavra_media_uplink_audio_destroy(handle); }

  // Returns the error instead of asserting, since several tests expect a refusal. The device is
  // bound even if the start is then refused.
  QavraError start(QavraAudioAin* device = nullptr) {
    qavra_media_uplink_audio_set_ain(handle, device ? device : ain.get());
    return qavra_media_uplink_audio_start(handle);
  }

  // Takes the frame's bytes as samples, so the uplink must be set to PCM. `recording` is held by
  // reference and must outlive the uplink.
  void record_pcm_to(Recording& recording) {
    on_frame = [&](const QavraAudioEncodedFrame& frame) {
      recording.add(samples_from_bytes({reinterpret_cast<const char*>(frame.data), frame.size}));
    };
  }

  Events states;
  std::function<void(const QavraAudioEncodedFrame&)> on_frame = [](const QavraAudioEncodedFrame&) {};
  Owned<QavraAudioAin, qavra_audio_ain_destroy> ain;
  QavraMediaUplinkAudio* handle = nullptr;

 private:
  static constexpr QavraMediaUplinkAudioObserver kObserver{
      [](QavraMediaUplinkAudio*, QavraMediaUplinkState state, QavraError error, void* user_data) {
        // Indexed by the state's numeric value. The empty name keeps "stopped" at 3 and the
        // failure at 4.
        const std::string names[] = {"initial", "running", "", "stopped", failed_with(error)};
        static_cast<Uplink*>(user_data)->states.add(names[state]);
      }};
  static constexpr QavraMediaUplinkAudioSink kSink{
      [](QavraMediaUplinkAudio*, const QavraAudioEncodedFrame* frame, void* user_data) {
        static_cast<Uplink*>(user_data)->on_frame(*frame);
      }};
};

/// Has a device without a backend capture `sound`, from `pts_us` on.
void capture(QavraAudioAin& ain, Samples sound, int64_t pts_us) {
  const size_t block = ain.config.samples_per_buffer * ain.config.channels;
  for (std::span rest(sound); rest.size() >= block; rest = rest.subspan(block), pts_us += 10'000) {
    const QavraAudioPcmFrame frame = audio::make_pcm_frame(audio::format_of(ain.config), rest.first(block), pts_us);
    ain.callback(&ain, &frame, ain.user_data);
  }
}

/// Sends `sound` over and over, each 20 ms when its time has come, as a peer would: a backlog would be played faster.
std::jthread play_in_real_time(Downlink& downlink, const Samples& sound) {
  return std::jthread([&downlink, &sound](std::stop_token stop) {
    auto due = std::chrono::steady_clock::now();
    for (size_t at = 0; !stop.stop_requested(); at = (at + 320) % (sound.size() / 320 * 320)) {
      EXPECT_EQ(downlink.submit_pcm(SampleSpan(sound).subspan(at, 320), 0, kWideband), QAVRA_ERROR_OK);
      // Advances a fixed deadline rather than sleeping 20 ms each time, so the time spent
      // submitting does not add up to a drift.
      std::this_thread::sleep_until(due += 20ms);
    }
  });
}

// The sweep goes from `room` through the speaker to the microphone, and from the uplink to `peer`,
// where it must be recognisable.
TEST(AudioUplink, CarriesTheMicrophoneToADownlinkWithTimesThatAdvance) {
  const SoundServer server;
  const Samples sweep = chirp(16000, 200, 3000, 0.4);
  const Aout speaker = make_speaker();
  Downlink room;
  room.start(speaker.get());
  const std::jthread talking = play_in_real_time(room, sweep);

  for (const auto& [codec, frame_us] : {std::pair<QavraMediaCodec, int64_t>{QAVRA_MEDIA_CODEC_G711A, 10'000},
                                        {QAVRA_MEDIA_CODEC_AAC, 64'000},
                                        {QAVRA_MEDIA_CODEC_PCM, 10'000}}) {
    SCOPED_TRACE(codec);
    Downlink peer;
    peer.start();
    int64_t expected_us = 0;
    Uplink uplink({.codec = codec, .format = kWideband});
    uplink.on_frame = [&](const QavraAudioEncodedFrame& frame) {
      EXPECT_EQ(frame.codec, codec);
      // Compares with the old value and moves on by one frame. For AAC at 16 kHz a frame is 1024
      // samples, so the times must be 0, 64,000, 128,000 and so on.
      EXPECT_EQ(frame.pts_us, std::exchange(expected_us, expected_us + frame_us));
      EXPECT_EQ(peer.submit(frame), QAVRA_ERROR_OK);
    };
    ASSERT_EQ(uplink.start(), QAVRA_ERROR_OK);
    EXPECT_TRUE(wait_until([&] {
      // The sweep repeats without pause, so a window twice its length holds one complete sweep
      // wherever the window begins.
      const Samples heard = peer.heard.last(2 * sweep.size());
      return heard.size() == 2 * sweep.size() && find_sound(sweep, heard, sweep.size()).correlation > 0.9;
    }));
    // Two sweeps of 0.4 s have been heard by now, so the clock must have reached 800,000 us.
    EXPECT_GE(peer.pts_us(), 800'000);
    qavra_media_uplink_audio_stop(uplink.handle);
    EXPECT_THAT(uplink.states.all(), ElementsAre("running", "stopped"));
  }
}

// Two uplinks record the same room, one with echo cancellation and one without, and their levels
// are compared. A third may not cancel while another does, and can start once that one has
// stopped.
TEST(AudioUplink, RemovesWhatTheSpeakerPlaysAndLetsOnlyOneUplinkDoSo) {
  const SoundServer server;
  const QavraMediaUplinkAudioOptions cancelling{.codec = QAVRA_MEDIA_CODEC_PCM, .format = kWideband, .aec_mode = 1};
  Recording with_echo;
  Recording without_echo;
  Uplink plain({.codec = QAVRA_MEDIA_CODEC_PCM, .format = kWideband});
  Uplink cancelled(cancelling);
  Uplink second(cancelling);
  plain.record_pcm_to(with_echo);
  cancelled.record_pcm_to(without_echo);
  const Samples talk = speech(16000, 10);
  ASSERT_EQ(plain.start(), QAVRA_ERROR_OK);
  ASSERT_EQ(cancelled.start(), QAVRA_ERROR_OK);
  EXPECT_EQ(second.start(), QAVRA_ERROR_AUDIO_PROCESSING_CONFIGURATION_FAILED);
  EXPECT_THAT(second.states.all(), ElementsAre(failed_with(QAVRA_ERROR_AUDIO_PROCESSING_CONFIGURATION_FAILED)));

  const Aout speaker = make_speaker();
  Downlink far_end;
  far_end.start(speaker.get());
  // Not all at once: the speaker would spend the whole test catching up on the backlog, which a sanitizer build on a
  // busy machine cannot do in real time, and a speaker that falls behind plays gaps that its reference does not hold.
  const std::jthread talking = play_in_real_time(far_end, talk);
  constexpr size_t kWindow = 2 * 16000;
  // Windows of 2 s are compared after more than 4 s of recording, so the canceller's first seconds
  // do not count. The bound of -35 dB makes sure that there is an echo to remove, and the
  // cancelled side must be 20 dB below it.
  EXPECT_TRUE(wait_until([&] {
    const double echo_db = level_db(with_echo.last(kWindow));
    return without_echo.size() > 2 * kWindow && echo_db > -35 && level_db(without_echo.last(kWindow)) < echo_db - 20;
  }));

  qavra_media_uplink_audio_stop(cancelled.handle);
  EXPECT_EQ(second.start(), QAVRA_ERROR_OK);
}

// Two uplinks share one timeline, and the times of the second must tell how much later its sound
// began.
TEST(AudioUplink, AacTimesAreTrueToTheSoundOnASharedTimeline) {
  QavraMediaPtsTimeline* created = nullptr;
  ASSERT_EQ(qavra_media_uplink_pts_source_create(&created), QAVRA_ERROR_OK);
  const Owned<QavraMediaPtsTimeline, qavra_media_uplink_pts_source_destroy> timeline(created);
  QavraAudioAin first_device;
  QavraAudioAin second_device;
  const LiveRecord<QavraAudioAin> live_first(first_device), live_second(second_device);
  Uplink first;
  Uplink second({.codec = QAVRA_MEDIA_CODEC_AAC, .format = kNarrowband});
  std::vector<AudioPacket> packets;
  std::vector<int64_t> times;
  second.on_frame = [&](const QavraAudioEncodedFrame& frame) {
    packets.emplace_back(frame.data, frame.data + frame.size);
    times.push_back(frame.pts_us);
  };
  // `created` stays owned by `timeline`, which is declared before the uplinks and so outlives
  // them.
  for (const Uplink* uplink : {&first, &second}) qavra_media_uplink_audio_set_pts_source(uplink->handle, created);
  ASSERT_EQ(first.start(&first_device), QAVRA_ERROR_OK);
  ASSERT_EQ(second.start(&second_device), QAVRA_ERROR_OK);

  const Samples sweep = chirp(8000, 200, 3000, 0.8);
  // The first block captured sets the zero of the shared timeline at 5,000,000 us. The second
  // device begins at 5,030,000, so its first packet has 30,000.
  capture(first_device, Samples(80), 5'000'000);
  capture(second_device, sweep, 5'030'000);
  // An AAC packet of 1024 samples lasts 128 ms at 8 kHz, which gives the step from 30,000 to
  // 158,000. The four packets cover 512 ms of the 800 captured.
  EXPECT_THAT(times, ElementsAre(30'000, 158'000, 286'000, 414'000));
  const Match match = find_sound(sweep, decode_audio(QAVRA_MEDIA_CODEC_AAC, kNarrowband, packets), 2048);
  // No delay means that the first packet's time belongs to the first captured sample, so the
  // encoder's own delay does not shift the sound.
  EXPECT_EQ(match.delay, 0u);
  EXPECT_GT(match.correlation, 0.9);
}

TEST(CaptureClock, CountsSamplesWhileTheDeviceStandsStillAndNeverStepsBackOverARestart) {
  media::CaptureClock clock;
  // The first block is dated by its arrival less its length: 1000 - 10 = 990. When the device time
  // stays at 0, the length is added instead, giving 1000; when it moves by 25, so does the clock,
  // to 1025.
  EXPECT_EQ(clock.time_of_block(0, 10, 1000), 990);
  EXPECT_EQ(clock.time_of_block(0, 10, 1001), 1000);
  EXPECT_EQ(clock.time_of_block(25, 10, 1002), 1025);
  clock.restart();
  // Arrival would give 1010, which lies before the end of the last block, 1025 + 10, so the clock
  // goes on from 1035. After the next restart 1990 is later than 1045 and is taken as it is.
  EXPECT_EQ(clock.time_of_block(0, 10, 1020), 1035);
  clock.restart();
  EXPECT_EQ(clock.time_of_block(0, 10, 2000), 1990);
}

TEST(AudioUplink, RefusesBadOptionsReportsFailuresAndClosesTheDeviceThatItOpened) {
  QavraAudioAin device;
  const LiveRecord<QavraAudioAin> live_device(device);
  Uplink uplink({.format = {8000, 2, 16}});
  const auto set = [&](QavraMediaUplinkAudioOptions options) {
    return qavra_media_uplink_audio_set_options(uplink.handle, &options);
  };
  EXPECT_EQ(set({.codec = QAVRA_MEDIA_CODEC_OPUS, .format = kNarrowband}), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(set({}), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(set({.format = {8000, 2, 16}, .ans_level = 1}), QAVRA_ERROR_AUDIO_PROCESSING_CONFIGURATION_FAILED);
  EXPECT_EQ(qavra_media_uplink_audio_start(uplink.handle), QAVRA_ERROR_NOT_BOUND);
  // There is no `SoundServer`, so opening the default microphone fails. The stop that follows
  // succeeds without reporting "stopped", as the list of states at the end shows.
  EXPECT_EQ(uplink.start(), QAVRA_ERROR_AUDIO_INPUT_OPEN_FAILED);
  EXPECT_EQ(qavra_media_uplink_audio_stop(uplink.handle), QAVRA_ERROR_OK);

  std::vector<QavraMediaCodec> sent;
  uplink.on_frame = [&](const QavraAudioEncodedFrame& frame) { sent.push_back(frame.codec); };
  ASSERT_EQ(uplink.start(&device), QAVRA_ERROR_OK);
  EXPECT_EQ(uplink.start(), QAVRA_ERROR_INVALID_ARGUMENT);  // But it has bound the other device.
  // 160 values are one stereo block of 10 ms. `capture` calls the uplink on this thread, so `sent`
  // can be checked without waiting.
  capture(device, Samples(160), 0);
  set({.format = kNarrowband, .ans_level = 1});  // The stream stays stereo, which the processor refuses.
  // This block gives a failure state and no frame. The stream stays open, and the next options let
  // it send again, now as PCM.
  capture(device, Samples(160), 0);
  set({.codec = QAVRA_MEDIA_CODEC_PCM, .format = kNarrowband});
  capture(device, Samples(160), 0);
  EXPECT_THAT(sent, ElementsAre(QAVRA_MEDIA_CODEC_G711A, QAVRA_MEDIA_CODEC_PCM));

  qavra_media_uplink_audio_stop(uplink.handle);
  // The microphone was bound last, yet the stop has to close the device that was actually opened.
  EXPECT_FALSE(device.open);
  EXPECT_THAT(uplink.states.all(), ElementsAre(failed_with(QAVRA_ERROR_AUDIO_INPUT_OPEN_FAILED), "running",
                                               failed_with(QAVRA_ERROR_INVALID_ARGUMENT), "stopped"));
}

// The first two runs are stopped from inside the sink and the third destroys the uplink there.
TEST(AudioUplink, CanBeStoppedAndDestroyedFromItsSink) {
  const SoundServer server;
  Uplink uplink({.format = kNarrowband, .aec_mode = 1});
  std::atomic<int> frames = 0;
  uplink.on_frame = [&](const QavraAudioEncodedFrame&) {
    const int run = ++frames;
    // Holds the sink until `start` has returned on the main thread, which still uses the handle
    // that the third run sets to null.
    EXPECT_TRUE(uplink.states.wait_for("started", run));
    if (run < 3) {
      qavra_media_uplink_audio_stop(uplink.handle);
    } else {
      qavra_media_uplink_audio_destroy(std::exchange(uplink.handle, nullptr));
    }
    uplink.states.add("ended");
  };
  for (int run = 1; run <= 3; ++run) {
    ASSERT_EQ(uplink.start(), QAVRA_ERROR_OK);  // While the last close may still be under way.
    uplink.states.add("started");
    ASSERT_TRUE(uplink.states.wait_for("ended", run));
    EXPECT_EQ(uplink.states.count("stopped"), run);
  }
  uplink.ain.reset();
  // One frame per run: none may follow a stop made in the sink. The device is destroyed before the
  // check, so a late frame would have been counted.
  EXPECT_EQ(frames, 3);
}

TEST(AudioUplink, ClearSinkAndStopWaitForARunningSink) {
  const SoundServer server;
  for (const auto end : {qavra_media_uplink_audio_clear_sink, qavra_media_uplink_audio_stop}) {
    Uplink uplink;
    // The sink stays blocked until "go on", so the call under test must still be pending after 50
    // ms. Later frames pass at once, since the event remains recorded.
    uplink.on_frame = [&](const QavraAudioEncodedFrame&) {
      uplink.states.add("frame");
      EXPECT_TRUE(uplink.states.wait_for("go on"));
    };
    ASSERT_EQ(uplink.start(), QAVRA_ERROR_OK);
    ASSERT_TRUE(uplink.states.wait_for("frame"));
    auto ended = std::async(std::launch::async, end, uplink.handle);
    EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
    uplink.states.add("go on");
    EXPECT_EQ(ended.get(), QAVRA_ERROR_OK);
  }
}

// Starts from three threads compete with stops from the sink and from thread 0. A start that finds
// the uplink running gets `QAVRA_ERROR_INVALID_ARGUMENT`.
TEST(AudioUplink, SurvivesStartAndStopFromManyThreads) {
  const SoundServer server;
  Uplink uplink;
  uplink.on_frame = [&](const QavraAudioEncodedFrame&) { qavra_media_uplink_audio_stop(uplink.handle); };
  run_on_threads(3, [&](int thread) {
    for (int i = 0; i < 15; ++i) {
      EXPECT_THAT(uplink.start(), testing::AnyOf(QAVRA_ERROR_OK, QAVRA_ERROR_INVALID_ARGUMENT));
      std::this_thread::sleep_for(i * 3ms);
      if (thread == 0) qavra_media_uplink_audio_stop(uplink.handle);
    }
  });
  qavra_media_uplink_audio_stop(uplink.handle);
  const auto states = uplink.states.all();
  // Strict alternation shows that starts and stops take effect one after the other, with no state
  // doubled or out of order.
  for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i], i % 2 == 0 ? "running" : "stopped");
  EXPECT_EQ(states.back(), "stopped");
}

TEST(AudioPipelinesDeathTest, TheProcessMayExitInMidStream) {
  const SoundServer server;
  // `std::exit` does not destroy local objects, so both pipelines are still running while the
  // process shuts down. Waiting for "rendering" makes sure that sound is flowing by then; code 0
  // also requires that the shutdown itself does not crash.
  const auto exit_in_mid_stream = [] {
    Downlink downlink;
    downlink.start();
    Uplink uplink({.codec = QAVRA_MEDIA_CODEC_AAC, .format = kWideband, .aec_mode = 1});
    uplink.on_frame = [&](const QavraAudioEncodedFrame& frame) { downlink.submit(frame); };
    std::exit(uplink.start() == QAVRA_ERROR_OK && downlink.states.wait_for("rendering") ? 0 : 1);
  };
  EXPECT_EXIT(exit_in_mid_stream(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qavra::test
