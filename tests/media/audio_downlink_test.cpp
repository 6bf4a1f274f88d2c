/*
 * Checks the audio downlink from submitted frames to the samples that a device receives. Some
 * tests drive a stepped device that asks for one 10 ms buffer on request, so backlog, clock and
 * state changes can be compared with exact numbers. The others let a device play at its own pace
 * and cover codecs, refused calls, failures, and stopping or releasing from several threads.
 * Decoding runs behind the submitting thread, so a test submits, waits until metrics, states or
 * recorded sound show the effect, and then pulls or compares.
 */
#include <atomic>
#include <filesystem>
#include <future>

#include "foundation/logging/logging.h"
#include "media/audio_rig.h"
#include "media/downlink/audio/audio_track.h"
#include "support/files.h"
#include "support/live_record.h"
#include "support/log_capture.h"
#include "support/sound_server.h"

namespace qavra::test {
namespace {

using testing::ElementsAre;

// One buffer of 10 ms: 80 samples at 8000 Hz, mono. The stepped tests rely on `kBlock` and
// `kBlockUs` describing the same span at the `kNarrowband` rate, so the two must change together.
constexpr size_t kBlock = 80;
constexpr int64_t kBlockUs = 10'000;

/// A device that pulls only when the test does, so that every callback finds a known backlog.
struct SteppedAout {
  /// What was rendered into one buffer.
  Samples pull() {
    // Filled with 1, a value that no numbered block has, so a sample that the downlink counts but
    // does not write shows up in the comparison.
    Samples buffer(kBlock, 1);
    QavraAudioPcmFrame frame = audio::make_pcm_frame(kNarrowband, buffer);
    // Like a real device it calls on a thread of its own, or the downlink would take the test's stop for a callback's.
    const int bytes = std::async(std::launch::async, aout.render, &aout, &frame, aout.user_data).get();
    // The callback returns bytes: 160 keep all 80 samples, and 0 leaves an empty result, which the
    // tests read as nothing played.
    buffer.resize(bytes / sizeof(int16_t));
    pts_us = frame.pts_us;
    return buffer;
  }

  // `open` stores the downlink's render callback in the device record, and `pull` calls it from
  // there. A pull therefore has to wait until the downlink has opened the device; the tests ensure
  // this by waiting for decoded sound first.
  static constexpr QavraAudioAoutBackendOps kOps{
      .open = [](QavraAudioAout* self, const QavraAudioIoConfig*, QavraAudioAoutRenderCallback render,
                 void* user_data) -> QavraError {
        self->set_client(render, user_data);
        return QAVRA_ERROR_OK;
      },
      .set_volume = [](QavraAudioAout*, uint32_t) -> QavraError { return QAVRA_ERROR_OK; },
      .close = [](QavraAudioAout*) -> QavraError { return QAVRA_ERROR_OK; }};

  QavraAudioAout aout{.ops = &kOps};
  int64_t pts_us = 0;  // Of the last buffer pulled.
  // Declared after `aout`, so it is set up once the device exists and is gone before the device
  // is.
  const LiveRecord<QavraAudioAout> live_{aout};
};

// Numbers its blocks so that a pulled sample tells where it came from: block 12 is 80 samples of
// 112, sent with the time 120,000 us.
class SteppedDownlink : public testing::Test {
 protected:
  /// The `index`th block of a stream in which no two are alike.
  static Samples block(int index) { return Samples(kBlock, static_cast<int16_t>(100 + index)); }

  // `next_` goes on counting over several calls, so values and times stay continuous. A failed
  // `ASSERT` leaves this helper only, not the test that called it.
  void submit_blocks(int count) {
    for (int i = 0; i < count; ++i, ++next_) {
      ASSERT_EQ(downlink_.submit_pcm(block(next_), next_ * kBlockUs), QAVRA_ERROR_OK);
    }
  }

  // Waits for the decoder to catch up. The match is exact, so `ms` must be the level at which
  // decoding comes to rest: what was submitted less what was pulled, or 320 when more is queued
  // than the decoded side takes.
  bool decoded_ms_reach(uint64_t ms) const {
    return wait_until([&] { return downlink_.metrics().pending_decoded_ms == ms; });
  }

  // Declared before the downlink, so the device outlives the release of the handle that may still
  // have it open.
  SteppedAout device_;
  Downlink downlink_;
  int next_ = 0;
};

// Ends the stream, then waits until the clock reports that the rest has been played. This needs a
// device that pulls by itself: with `SteppedAout` nothing would be pulled during the wait.
bool drains(const Downlink& downlink) {
  EXPECT_EQ(qavra_media_downlink_audio_signal_end_of_stream(downlink.handle), QAVRA_ERROR_OK);
  return wait_until([&] { return downlink.handle->clock->read().drained; });
}

// Uses a flush as a probe, taking its success to mean that the device is open.
bool is_open(QavraAudioAout* callback_aout) { return qavra_audio_aout_flush(callback_aout) == QAVRA_ERROR_OK; }

// A start needs 40 ms of decoded sound; 30 ms stays silent, and the clock reads -1. Once sound is
// playing, the backlog may fall to zero without a new hold, provided that the next block is there
// when the device asks.
TEST_F(SteppedDownlink, HoldsBackAtTheStartAndAfterAStallButRidesOutJitter) {
  downlink_.start(&device_.aout);
  submit_blocks(3);
  ASSERT_TRUE(decoded_ms_reach(30));
  EXPECT_EQ(device_.pull(), Samples{});
  EXPECT_EQ(downlink_.pts_us(), -1);

  int played = 0;
  // The deliveries are uneven, but the backlog before the pulls is 40, 40, 30 and 30 ms, and after
  // them 10, 10, 0 and 0. The last two rounds play from 30 ms, which shows that the hold is not
  // applied again.
  for (const int late : {1, 3, 2, 3}) {
    submit_blocks(late);
    ASSERT_TRUE(decoded_ms_reach((next_ - played) * 10));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device_.pull(), block(played++));
  }
  // The clock tells the end of the sound played: block 11 began at 110,000 us and lasted 10,000.
  EXPECT_EQ(downlink_.pts_us(), 12 * kBlockUs);
  EXPECT_EQ(downlink_.metrics().stutter.session_stutter_count, 0u);
  EXPECT_THAT(downlink_.states.all(), ElementsAre("buffering", "rendering"));

  // Five empty pulls in a row count as one stall and bring the hold back. 30 ms are again too
  // little, and the fourth block lets playout resume with block 12, so nothing is skipped over the
  // gap.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(device_.pull(), Samples{});
  submit_blocks(3);
  ASSERT_TRUE(decoded_ms_reach(30));
  EXPECT_EQ(device_.pull(), Samples{});
  submit_blocks(1);
  ASSERT_TRUE(decoded_ms_reach(40));
  EXPECT_EQ(device_.pull(), block(12));

  // Stopping discards blocks 13 to 15, which are decoded but not yet pulled, and puts the clock
  // back to -1. The latency count stays at 13: twelve blocks before the stall and one after it.
  qavra_media_downlink_audio_stop(downlink_.handle);
  EXPECT_THAT(downlink_.states.all(), ElementsAre("buffering", "rendering", "buffering", "rendering", "stopped"));
  EXPECT_EQ(downlink_.pts_us(), -1);
  const auto metrics = downlink_.metrics();
  EXPECT_EQ(metrics.stutter.session_stutter_count, 1u);
  EXPECT_GE(metrics.stutter.session_stutter_total_ms, 10u);
  EXPECT_EQ(metrics.local_latency.session_total.samples, 13u);
  EXPECT_EQ(metrics.pending_decoded_ms, 0u);
}

// 480 interleaved samples in two channels are 240 per channel, or 30 ms at 8000 Hz, which is below
// the hold. Counted without regard to channels they would pass for 60 ms and start playout.
TEST_F(SteppedDownlink, TheStartHoldCountsSamplesPerChannel) {
  downlink_.start(&device_.aout);
  ASSERT_EQ(downlink_.submit_pcm(Samples(6 * kBlock, 5), 0, {8000, 2, 16}), QAVRA_ERROR_OK);
  ASSERT_TRUE(decoded_ms_reach(30));
  EXPECT_EQ(device_.pull(), Samples{});
}

// With nobody pulling, decoding stops at 320 ms, or 32 blocks, and leaves 2016 of the 2048 queued.
// Another 32 fill the queue to 2048 blocks, which is 20,480 ms, and the next one is refused.
TEST_F(SteppedDownlink, ABurstThatFillsTheBufferLosesOnlyWhatIsRefused) {
  downlink_.start(&device_.aout);
  submit_blocks(2048);
  ASSERT_TRUE(decoded_ms_reach(320));
  submit_blocks(32);
  EXPECT_EQ(downlink_.submit_pcm(block(0)), QAVRA_ERROR_MEDIA_DOWNLINK_QUEUE_FULL);
  EXPECT_EQ(downlink_.metrics().pending_undecoded_ms, 20'480u);

  qavra_media_downlink_audio_signal_end_of_stream(downlink_.handle);
  // `next_` is 2080 here, since the refused block was not counted. After the end of the stream
  // each block must come out whole and in order, with none dropped or shortened to work off the
  // backlog.
  for (int played = 0; played < next_; ++played) {
    Samples pulled;
    // An empty pull means that the decoder has not refilled yet, so the condition pulls again
    // until sound arrives.
    ASSERT_TRUE(wait_until([&] { return !(pulled = device_.pull()).empty(); }));
    ASSERT_EQ(pulled, block(played));
  }
  EXPECT_EQ(device_.pull(), Samples{});
}

TEST_F(SteppedDownlink, WithoutABufferOnlyTheNewestBlockIsPlayed) {
  const QavraOutputBufferOptions options{.strategy = QAVRA_OUTPUT_BUFFER_STRATEGY_NO_BUFFER};
  // Has to come before the start, because a running downlink refuses new buffer options.
  ASSERT_EQ(qavra_media_downlink_audio_set_buffer_options(downlink_.handle, &options), QAVRA_ERROR_OK);
  downlink_.start(&device_.aout);
  // The first round plays block 0 from a backlog of just 10 ms, so this strategy has no start
  // hold. In the second, blocks 1 to 5 are waiting and the pull returns block 5, passing over the
  // four before it.
  for (const int count : {1, 5}) {
    submit_blocks(count);
    ASSERT_TRUE(decoded_ms_reach(count * 10));
    EXPECT_EQ(device_.pull(), block(next_ - 1));
  }
}

TEST_F(SteppedDownlink, PlaysABacklogFasterAndItsClockTellsWhatWasPlayed) {
  downlink_.start(&device_.aout);
  submit_blocks(100);
  ASSERT_TRUE(decoded_ms_reach(320));
  // A peer that goes on sending as fast as the device plays, so that the backlog stays until some is taken out.
  Samples pulled;
  int64_t advanced_us = 0;
  // One block goes in for each buffer taken out, until a buffer of 10 ms moves the clock by more
  // than 10 ms. The check on `before_us` leaves out the first pull: going from -1 to 10,000 is a
  // step of 10,001 and would look like faster play.
  ASSERT_TRUE(wait_until([&] {
    submit_blocks(1);
    const int64_t before_us = downlink_.pts_us();
    pulled = device_.pull();
    advanced_us = downlink_.pts_us() - before_us;
    return before_us >= 0 && advanced_us > kBlockUs;
  }));
  ASSERT_EQ(pulled.size(), kBlock);
  EXPECT_LE(advanced_us, 3 * kBlockUs);
  // The last sample played belongs to the block whose time the clock now tells.
  const int64_t last_block = pulled.back() - block(0)[0];
  EXPECT_GT(downlink_.pts_us(), last_block * kBlockUs);
  EXPECT_LE(downlink_.pts_us(), (last_block + 1) * kBlockUs);
  // Neighbouring blocks differ by 1, so a larger step between two samples would mean a hard cut
  // across more than one block instead of a smooth join.
  for (size_t i = 1; i < pulled.size(); ++i) EXPECT_LE(std::abs(pulled[i] - pulled[i - 1]), 1) << i;
}

// One packet of 40 ms is spread over several device buffers. The second buffer starts 80 samples
// into it and must carry 510,000 us, a time that no submitted frame had; the clock then reads
// 520,000, where that buffer ends.
TEST_F(SteppedDownlink, ABufferThatBeginsInsideABlockCarriesTheTimeOfItsFirstSample) {
  downlink_.start(&device_.aout);
  downlink_.submit_pcm(Samples(4 * kBlock), 500'000);
  ASSERT_TRUE(decoded_ms_reach(40));
  for (const int64_t pts_us : {500'000, 510'000, 520'000}) {
    device_.pull();
    EXPECT_EQ(device_.pts_us, pts_us);
    EXPECT_EQ(downlink_.pts_us(), pts_us + kBlockUs);
  }
}

// Checks what a clock tells those who follow it: one notice for a played buffer and one when the
// source goes away.
TEST_F(SteppedDownlink, WakesAdvisesAndDismissesItsFollowers) {
  struct Follower : media::DownlinkClockFollower {
    void on_source_advanced() override { events.add("advanced"); }
    void on_source_gone(const media::DownlinkClockSource&) override { events.add("gone"); }
    int64_t input_frame_interval_us() const override { return 65'001; }
    Events events;
  };
  // Has to exist before the packet is submitted, or the advice would be logged before anyone
  // listens.
  const LogCapture log;
  const auto follower = std::make_shared<Follower>();
  downlink_.handle->clock->add_follower(follower);
  // Adding the same follower twice must not double its notices; the event list at the end would
  // show it.
  downlink_.handle->clock->add_follower(follower);
  downlink_.handle->clock->add_follower(std::make_shared<Follower>());  // Freed at once.
  downlink_.start(&device_.aout);

  downlink_.submit_pcm(Samples(4 * kBlock), 500'000);
  // The packet's 40 ms exceed the 33 ms recommended while a follower with an interval of 65,001 us
  // is attached.
  EXPECT_TRUE(log.contains("packet_duration_ms=40 recommended_max_packet_ms=33"));
  ASSERT_TRUE(decoded_ms_reach(40));
  device_.pull();
  EXPECT_EQ(downlink_.pts_us(), 510'000);
  EXPECT_EQ(downlink_.metrics().pending_decoded_ms, 30u);
  qavra_media_downlink_audio_stop(downlink_.handle);
  // The second stop finds nothing running and must not announce "gone" again.
  qavra_media_downlink_audio_stop(downlink_.handle);
  EXPECT_THAT(follower->events.all(), ElementsAre("advanced", "gone"));
}

TEST(AudioDownlink, PcmReachesTheHeadlessDeviceAndTheDumpSampleForSample) {
  const TempDir dir;
  // The raw dump is written below the logging directory, so logging is pointed at the temporary
  // directory first.
  ASSERT_EQ(foundation::logging::internal::initialize(dir.path().c_str()), QAVRA_ERROR_OK);
  const std::string summary = dir / "summary.json";
  const std::string raw = dir / "sound.raw";
  const QavraAudioHeadlessCaptureOptions options{summary.c_str(), raw.c_str()};
  QavraAudioAout* created = nullptr;
  ASSERT_EQ(qavra_audio_aout_create_headless_capture(&options, &created), QAVRA_ERROR_OK);
  // Owns the device from here on and is declared before the downlink, so the downlink lets go of
  // it first.
  const Aout headless(created);
  Downlink downlink;
  downlink.start(created);
  ASSERT_EQ(qavra_media_downlink_audio_start_raw_dump(downlink.handle, "peer"), QAVRA_ERROR_OK);

  // Packets that straddle the device's buffers, and all with time 0, as some peers send them.
  const Samples sound = interleave(noise(16000, 0.5, 20000), chirp(16000, 100, 7000, 0.5));
  for (SampleSpan rest = sound; !rest.empty();) {
    // 234 samples are 117 stereo frames, about 7.3 ms at 16 kHz, so packets do not line up with 10
    // ms buffers. The last packet takes whatever is left.
    const size_t count = std::min<size_t>(rest.size(), 2 * 117);
    ASSERT_EQ(downlink.submit_pcm(rest.first(count), 0, {16000, 2, 16}), QAVRA_ERROR_OK);
    rest = rest.subspan(count);
  }
  ASSERT_TRUE(drains(downlink));
  // The drained clock says nothing about the file, so this waits until all bytes are there before
  // comparing.
  ASSERT_TRUE(wait_until([&] { return read_file(raw).size() >= bytes_of(sound).size(); }));
  qavra_media_downlink_audio_stop(downlink.handle);
  EXPECT_EQ(samples_from_bytes(read_file(raw)), sound);
  // The name of the directory made for the dump is not known here, so its first entry is taken.
  const auto dump = std::filesystem::directory_iterator(dir / "logging/media_raw_dump")->path();
  EXPECT_EQ(samples_from_bytes(read_file(dump / "peer.pcm")), sound);
}

TEST(AudioDownlink, PlaysEveryCodecToItsEndWithAndWithoutProcessing) {
  const struct {
    QavraMediaCodec codec;
    QavraAudioFormat format;
    size_t packet_samples;
    uint32_t agc_level = 0;
  } cases[] = {{QAVRA_MEDIA_CODEC_G711A, kNarrowband, 160},  {QAVRA_MEDIA_CODEC_PCM, kWideband, 320},
               {QAVRA_MEDIA_CODEC_AAC, kWideband, 1024},     {QAVRA_MEDIA_CODEC_OPUS, kWideband, 320},
               {QAVRA_MEDIA_CODEC_AMR_NB, kNarrowband, 160}, {QAVRA_MEDIA_CODEC_AAC, kWideband, 1024, 1}};
  // Each case gets a fresh downlink, and the time of a packet follows from its samples: 160 at 8
  // kHz are 20 ms, 1024 at 16 kHz are 64 ms.
  for (const auto& [codec, format, packet_samples, agc_level] : cases) {
    SCOPED_TRACE(testing::Message() << "codec " << codec << ", gain control " << agc_level);
    const uint32_t rate = format.sample_rate_hz;
    const Samples sound = chirp(rate, 200, 900, 0.4);
    const auto packets = encode_audio(codec, format, sound);
    const int64_t packet_us = audio::duration_us(format, packet_samples);
    Downlink downlink;
    const QavraMediaDownlinkAudioOptions options{.volume = 150, .agc_level = agc_level};
    qavra_media_downlink_audio_set_options(downlink.handle, &options);
    downlink.start();
    int64_t pts_us = 0;
    for (const AudioPacket& packet : packets) {
      ASSERT_EQ(downlink.submit(audio_frame(codec, format, packet, pts_us)), QAVRA_ERROR_OK);
      pts_us += packet_us;
    }
    ASSERT_TRUE(drains(downlink));
    EXPECT_EQ(downlink.pts_us(), pts_us);
    // The count is exact for each codec, so lost or doubled packets fail the test. With Opus 16
    // samples are expected to stay behind, although the clock still reaches the full time.
    const size_t held_by_resampler = codec == QAVRA_MEDIA_CODEC_OPUS ? 16 : 0;
    EXPECT_TRUE(
        wait_until([&] { return downlink.heard.size() == packets.size() * packet_samples - held_by_resampler; }));
    const Match match = find_sound(sound, downlink.heard.all(), 1500);
    // A lower bound instead of equality, because lossy codecs, the volume of 150 and gain control
    // all change the samples.
    EXPECT_GT(match.correlation, 0.8);
    // Running dry after the end of the stream is not a stall, so no new "buffering" follows.
    EXPECT_EQ(downlink.states.all().back(), "rendering");
  }
}

TEST(AudioDownlink, RefusesWhatItsStateDoesNotAllow) {
  Downlink downlink;
  const Samples block(kBlock);
  EXPECT_EQ(qavra_media_downlink_audio_start(downlink.handle), QAVRA_ERROR_NOT_BOUND);
  EXPECT_EQ(qavra_media_downlink_audio_signal_end_of_stream(downlink.handle), QAVRA_ERROR_NOT_STARTED);
  // Accepted but not kept: the end of the test hears exactly one block, the one submitted after
  // the start.
  EXPECT_EQ(downlink.submit_pcm(block), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_media_downlink_audio_stop(downlink.handle), QAVRA_ERROR_OK);
  EXPECT_THAT(downlink.states.all(), testing::IsEmpty());

  downlink.start();
  const QavraOutputBufferOptions options{};
  EXPECT_EQ(qavra_media_downlink_audio_start(downlink.handle), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qavra_media_downlink_audio_set_buffer_options(downlink.handle, &options), QAVRA_ERROR_IN_USE);
  EXPECT_EQ(downlink.submit_pcm(block, 0, {44100, 1, 16}), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(downlink.submit(audio_frame(QAVRA_MEDIA_CODEC_H264, kNarrowband, {1, 2})), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(downlink.submit_pcm(block), QAVRA_ERROR_OK);
  // The first frame is worked on in another thread, and the snapshot is read once that frame has
  // led to a state.
  ASSERT_TRUE(downlink.states.wait_for("buffering"));
  QavraMediaDownlinkAudioDebugSnapshot debug{};
  qavra_media_downlink_audio_get_debug_snapshot(downlink.handle, &debug);
  EXPECT_TRUE(debug.codec == QAVRA_MEDIA_CODEC_PCM && debug.format == kNarrowband);

  ASSERT_TRUE(drains(downlink));  // Though it is too short to lift the start hold.
  EXPECT_TRUE(wait_until([&] { return downlink.heard.size() == kBlock; }));
  // After the end of the stream more frames are refused, even though nobody has called stop.
  EXPECT_EQ(downlink.submit_pcm(block), QAVRA_ERROR_ALREADY_STOPPED);
}

TEST(AudioDownlink, AFailedOpenRefusesFramesUntilTheNextStart) {
  // No `SoundServer` runs in this test, so the speaker can be created but not opened.
  const Aout speaker_without_server = make_speaker();
  Downlink downlink;
  // The device is opened for the first frame, not in the start, so that submit still succeeds. The
  // failure arrives as a state, and later submits return the same error until a new start.
  const auto fails_with = [&](QavraError error, QavraAudioAout* device, QavraMediaDownlinkAudioOptions options) {
    qavra_media_downlink_audio_set_options(downlink.handle, &options);
    downlink.start(device);
    EXPECT_EQ(downlink.submit_pcm(Samples(kBlock), 0, {8000, 2, 16}), QAVRA_ERROR_OK);
    EXPECT_TRUE(downlink.states.wait_for(failed_with(error)));
    EXPECT_EQ(downlink.submit_pcm(Samples(kBlock)), error);
    qavra_media_downlink_audio_stop(downlink.handle);
  };
  fails_with(QAVRA_ERROR_AUDIO_OUTPUT_OPEN_FAILED, speaker_without_server.get(), {.volume = 100});
  // The device is the working one this time; noise suppression on a stereo stream is what fails.
  fails_with(QAVRA_ERROR_AUDIO_PROCESSING_CONFIGURATION_FAILED, nullptr, {.volume = 100, .ans_level = 1});

  const QavraMediaDownlinkAudioOptions half_volume{.volume = 50};
  qavra_media_downlink_audio_set_options(downlink.handle, &half_volume);
  downlink.start();
  // Shows that a new start clears the error. Four blocks are 40 ms, enough to lift the start hold,
  // and volume 50 turns 1000 into 500.
  EXPECT_EQ(downlink.submit_pcm(Samples(4 * kBlock, 1000)), QAVRA_ERROR_OK);
  EXPECT_TRUE(wait_until([&] { return downlink.heard.all() == Samples(4 * kBlock, 500); }));
}

const AudioPacket kDamagedAac(40, 0xff);

// Three packets fail to decode but give one failure state, while the metrics count all three. The
// good sound after them must still play in full.
TEST(AudioDownlink, ADamagedPacketIsReportedOnceAndPlayoutGoesOnRendering) {
  Downlink downlink;
  downlink.start();
  for (int i = 0; i < 3; ++i) downlink.submit(audio_frame(QAVRA_MEDIA_CODEC_AAC, kNarrowband, kDamagedAac));
  downlink.submit_pcm(Samples(4 * kBlock));
  ASSERT_TRUE(wait_until([&] { return downlink.heard.size() == 4 * kBlock; }));
  ASSERT_TRUE(downlink.states.wait_for("rendering"));
  std::vector<std::string> states = downlink.states.all();
  // The place of "buffering" relative to the failure is left open, so it is taken out before the
  // order is compared.
  std::erase(states, "buffering");
  EXPECT_THAT(states, testing::ElementsAre(failed_with(QAVRA_ERROR_AUDIO_DECODER_RUNTIME_FAILED), "rendering"));
  EXPECT_EQ(downlink.metrics().local_latency.session_total.unavailable_count, 3u);
}

// A device bound while the downlink runs is used from the next start on; the stop still has to
// close the one that was opened. `lender` is declared first, so its device outlives the downlink
// that borrows it.
TEST(AudioDownlink, StopClosesTheDeviceThatWasOpenedAndTheNextStartTakesTheNewOne) {
  Downlink lender;
  Downlink downlink;
  downlink.start();
  downlink.submit_pcm(Samples(kBlock));
  ASSERT_TRUE(downlink.states.wait_for("buffering"));
  qavra_media_downlink_audio_set_aout(downlink.handle, lender.aout.get());
  qavra_media_downlink_audio_stop(downlink.handle);
  EXPECT_FALSE(is_open(downlink.aout.get()));

  // Calls the C function directly, since `Downlink::start` would bind the downlink's own device
  // again.
  ASSERT_EQ(qavra_media_downlink_audio_start(downlink.handle), QAVRA_ERROR_OK);
  downlink.submit_pcm(Samples(4 * kBlock));
  EXPECT_TRUE(wait_until([&] { return lender.heard.size() == 4 * kBlock; }));
}

// Stops and releases the handle inside its own callbacks, on whichever thread reports the event.
// "frame" is missing from the speaker cases because only the callback device reports it.
TEST(AudioDownlink, CanBeReleasedFromEachOfItsOwnThreads) {
  const SoundServer server;
  const std::string decode_failure = failed_with(QAVRA_ERROR_AUDIO_DECODER_RUNTIME_FAILED);
  const struct {
    std::string event;
    bool speaker;
  } cases[] = {{"buffering", false}, {"rendering", false}, {"frame", false},      {decode_failure, false},
               {"buffering", true},  {"rendering", true},  {decode_failure, true}};
  for (const auto& [event, speaker] : cases) {
    SCOPED_TRACE(event);
    Events progress;
    Downlink downlink;
    if (speaker) downlink.aout = make_speaker();
    downlink.on_event = [&](const std::string& seen) {
      if (seen != event) return;
      // Holds the callback until the main thread has finished with `downlink.handle`, which is set
      // to null below. The destructor of `Downlink` then releases null.
      EXPECT_TRUE(progress.wait_for("submitted"));
      qavra_media_downlink_audio_stop(downlink.handle);
      EXPECT_EQ(qavra_media_downlink_audio_start(downlink.handle), QAVRA_ERROR_IN_USE);
      qavra_media_downlink_audio_release(std::exchange(downlink.handle, nullptr));
      downlink.states.add("released");
    };
    downlink.start();
    if (event == decode_failure) downlink.submit(audio_frame(QAVRA_MEDIA_CODEC_AAC, kNarrowband, kDamagedAac));
    downlink.submit_pcm(Samples(100 * kBlock));
    progress.add("submitted");
    ASSERT_TRUE(downlink.states.wait_for("released"));
    downlink.aout.reset();  // While the close may still be under way.
    const auto states = downlink.states.all();
    // "stopped" comes before "released", so a stop inside a callback reports its state before it
    // returns.
    EXPECT_THAT(std::span(states).last(2), ElementsAre("stopped", "released"));
  }
}

// Blocks the observer in "rendering" and checks that a submit still gets through, while clearing
// the observer or stopping stays pending until the callback ends.
TEST(AudioDownlink, ClearObserverAndStopWaitForARunningCallbackButSubmitDoesNot) {
  for (const auto end : {qavra_media_downlink_audio_clear_observer, qavra_media_downlink_audio_stop}) {
    Events progress;
    Downlink downlink;
    downlink.on_event = [&](const std::string& seen) {
      EXPECT_TRUE(seen != "rendering" || progress.wait_for("go on"));
    };
    downlink.start();
    downlink.submit_pcm(Samples(100 * kBlock));
    ASSERT_TRUE(downlink.states.wait_for("rendering"));
    EXPECT_EQ(downlink.submit_pcm(Samples(kBlock)), QAVRA_ERROR_OK);
    auto ended = std::async(std::launch::async, end, downlink.handle);
    EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
    progress.add("go on");
    EXPECT_EQ(ended.get(), QAVRA_ERROR_OK);
  }
}

TEST(AudioDownlink, SurvivesStartStopSubmitAndReleaseFromManyThreads) {
  for (int round = 0; round < 10; ++round) {
    Downlink downlink;
    // Takes the handle out of `downlink`, so its destructor does not release it as well. The
    // reference from creation and the three added below make four, one for each thread to release.
    QavraMediaDownlinkAudio* const handle = std::exchange(downlink.handle, nullptr);
    std::atomic<long> starts = 0;
    qavra_media_downlink_audio_set_aout(handle, downlink.aout.get());
    downlink.on_event = [&](const std::string& seen) {
      if (seen == "rendering") qavra_media_downlink_audio_stop(handle);
    };
    constexpr int kThreads = 4;
    for (int i = 1; i < kThreads; ++i) qavra_media_downlink_audio_retain(handle);
    run_on_threads(kThreads, [&](int thread) {
      // Two streams of different formats, which are converted to whichever opened the device.
      const AudioPacket packet(4 * kBlock, 0x55);
      const QavraAudioEncodedFrame frame = thread % 2 == 0 ? audio_frame(QAVRA_MEDIA_CODEC_G711A, kNarrowband, packet)
                                                           : audio_frame(QAVRA_MEDIA_CODEC_PCM, {16000, 2, 16}, packet);
      for (int i = 0; i < 40; ++i) {
        if (thread < 2) starts += qavra_media_downlink_audio_start(handle) == QAVRA_ERROR_OK;
        EXPECT_EQ(qavra_media_downlink_audio_submit_frame(handle, &frame), QAVRA_ERROR_OK);
        std::this_thread::sleep_for(1ms);
        // Threads 1 and 3 stop after every submit in round 0 and more rarely later; in round 9
        // only at 0, 19 and 38. This varies how far a stream gets before it ends.
        if (thread % 2 == 1 && i % (2 * round + 1) == 0) qavra_media_downlink_audio_stop(handle);
      }
      qavra_media_downlink_audio_release(handle);
    });
    // Each successful start must be matched by one "stopped", including a run that is ended by the
    // last release.
    EXPECT_EQ(downlink.states.count("stopped"), starts);
    EXPECT_EQ(downlink.states.all().back(), "stopped");
    EXPECT_FALSE(is_open(downlink.aout.get()));
  }
}

}  // namespace
}  // namespace qavra::test
