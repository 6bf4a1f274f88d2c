/*
 * Opens playout and capture devices through their C functions, with a Player as the render
 * callback and a Recorder keeping the frames that arrive. EveryAout puts the same demands on three
 * kinds of output, the CallbackAout and HeadlessAout tests look at what is special to those two,
 * and Room runs a sound server in which the microphone hears the speaker. Callbacks come while the
 * test's own thread goes on, so the tests wait for call counts or for sound instead of sleeping,
 * and shared state is atomic or behind a mutex. A Player or Recorder reaches the device as a bare
 * pointer and must outlive the time it is open.
 */
#include <gmock/gmock.h>
#include <qavra/audio_device.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>

#include "audio/format.h"
#include "audio/processor/echo_reference.h"
#include "foundation/ownership.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sound.h"
#include "support/sound_server.h"

namespace qavra::test {
namespace {

namespace fs = std::filesystem;
using Ain = Owned<QavraAudioAin, qavra_audio_ain_destroy>;
using Aout = Owned<QavraAudioAout, qavra_audio_aout_destroy>;

constexpr QavraAudioIoConfig kNarrow{8000, 1, 16, 80};
constexpr QavraAudioIoConfig kWide{16000, 1, 16, 160};
constexpr QavraAudioIoConfig kWideStereo{16000, 2, 16, 160};

/// Renders a sound over and over.
struct Player {
  explicit Player(Samples looped) : sound(std::move(looped)) {}

  QavraError open(const Aout& aout, const QavraAudioIoConfig& config) {
    return qavra_audio_aout_open(aout.get(), &config, render, this);
  }

  [[nodiscard]] bool wait_for_calls(int more) const {
    return wait_until([this, target = calls + more] { return calls >= target; });
  }

  static int render(QavraAudioAout*, QavraAudioPcmFrame* frame, void* user_data) {
    Player& self = *static_cast<Player*>(user_data);
    // `position` runs on across calls and opens, so the sound loops without a jump whatever the
    // buffer size.
    for (int16_t& sample : audio::samples_of(*frame)) sample = self.sound[self.position++ % self.sound.size()];
    // `calls` rises only after finish() has run, so finish() sees the index of the current call,
    // from 0, and a waiting test sees completed calls. A muted player still writes the sound but
    // reports 0 bytes, which the device must treat as nothing rendered.
    const int result = self.muted ? 0 : self.finish(*frame);
    ++self.calls;
    return result;
  }

  const Samples sound;
  /// Gives the callback's result.
  std::function<int(QavraAudioPcmFrame&)> finish = [](QavraAudioPcmFrame& frame) { return frame.size_bytes; };
  size_t position = 0;
  std::atomic<bool> muted = false;
  std::atomic<int> calls = 0;
};

/// Keeps the frames of a microphone or of a callback device.
class Recorder {
 public:
  template <typename Device>
  static void on_frame(Device*, const QavraAudioPcmFrame* frame, void* user_data) {
    Recorder& self = *static_cast<Recorder*>(user_data);
    // Runs outside the lock, so that a slow hook does not hold up take().
    self.before_keeping(*frame);
    const std::lock_guard lock(self.mutex_);
    std::ranges::copy(audio::samples_of(*frame), std::back_inserter(self.samples_));
  }

  QavraError open(const Ain& ain, const QavraAudioIoConfig& config) {
    return qavra_audio_ain_open(ain.get(), &config, on_frame, this);
  }

  Samples take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(samples_, {});
  }

  /// At least `count` samples that arrive from now on.
  Samples next(size_t count) {
    // Drops what came before the call, so that old sound cannot pass for the effect of a change
    // just made.
    take();
    EXPECT_TRUE(wait_until([&] {
      const std::lock_guard lock(mutex_);
      return samples_.size() >= count;
    }));
    return take();
  }

  std::function<void(const QavraAudioPcmFrame&)> before_keeping = [](const QavraAudioPcmFrame&) {};

 private:
  std::mutex mutex_;
  Samples samples_;
};

template <typename Owner, typename Factory, typename... Arguments>
Owner make(Factory factory, Arguments... arguments) {
  typename Owner::pointer device = nullptr;
  EXPECT_EQ(factory(arguments..., &device), QAVRA_ERROR_OK);
  return Owner(device);
}

Ain make_microphone() { return make<Ain>(qavra_audio_apple_create_audio_toolbox_ain); }
Aout make_speaker() { return make<Aout>(qavra_audio_apple_create_audio_queue_aout); }

Aout make_callback_aout(Recorder& recorder) {
  const QavraAudioAoutCallbacks callbacks{.on_frame = Recorder::on_frame, .user_data = &recorder};
  return make<Aout>(qavra_audio_aout_create_callback, &callbacks);
}

Aout make_headless_aout(const std::string& summary, const std::string& raw, uint32_t limit = 0) {
  const QavraAudioHeadlessCaptureOptions options{summary.c_str(), raw.c_str(), limit};
  return make<Aout>(qavra_audio_aout_create_headless_capture, &options);
}

TEST(Device, RefusesBadArgumentsBeforeTheBackendSeesThem) {
  const LogCapture log;
  Player player({1});
  Recorder recorder;
  const Aout speaker = make_speaker();
  const Ain microphone = make_microphone();
  // Starts as a live pointer, so that the null check below proves that a failing factory clears
  // its output.
  QavraAudioAout* created = speaker.get();
  const QavraAudioAoutCallbacks no_on_frame{};
  const QavraAudioHeadlessCaptureOptions no_path{"summary", "", 0}, too_large{"summary", "raw", 16777217};
  // Both refused configs break the 10 ms rule: 100 samples at 16000 Hz are 6.25 ms, and 160 at
  // 8000 Hz are two blocks, which capture does not take.
  const QavraError results[] = {
      player.open(nullptr, kNarrow),
      player.open(speaker, {16000, 1, 16, 100}),
      qavra_audio_aout_open(speaker.get(), nullptr, Player::render, nullptr),
      qavra_audio_aout_open(speaker.get(), &kNarrow, nullptr, nullptr),
      qavra_audio_aout_set_volume(nullptr, 1),
      qavra_audio_aout_pause(nullptr, 1),
      qavra_audio_aout_flush(nullptr),
      qavra_audio_aout_close(nullptr),
      recorder.open(nullptr, kNarrow),
      recorder.open(microphone, {8000, 1, 16, 160}),
      qavra_audio_ain_close(nullptr),
      qavra_audio_apple_create_audio_queue_aout(nullptr),
      qavra_audio_apple_create_audio_toolbox_ain(nullptr),
      qavra_audio_aout_create_callback(&no_on_frame, &created),
      qavra_audio_aout_create_headless_capture(&no_path, &created),
      qavra_audio_aout_create_headless_capture(&too_large, &created),
  };
  EXPECT_THAT(results, testing::Each(QAVRA_ERROR_INVALID_ARGUMENT));
  EXPECT_EQ(created, nullptr);
  EXPECT_THAT(log.text(), testing::Not(testing::ContainsRegex("apple_a[a-z]+_open")));
  qavra_audio_aout_destroy(nullptr);
  qavra_audio_ain_destroy(nullptr);
}

class EveryAout : public testing::TestWithParam<std::string> {
 protected:
  Aout make_aout() {
    if (GetParam() == "Callback") return make_callback_aout(recorder_);
    if (GetParam() == "Headless") return make_headless_aout(dir_ / "summary.json", dir_ / "sound.raw");
    server_.emplace();
    return make_speaker();
  }

  // A server runs only for the speaker, so its presence tells which error a second open gives: an
  // argument error from the speaker, IN_USE from the other two.
  QavraError already_open() const { return server_ ? QAVRA_ERROR_INVALID_ARGUMENT : QAVRA_ERROR_IN_USE; }

  const LogCapture log_;
  TempDir dir_;
  Recorder recorder_;
  std::optional<SoundServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Device, EveryAout, testing::Values("Callback", "Headless", "Speaker"),
                         [](const auto& test) { return test.param; });

TEST_P(EveryAout, SurvivesWhateverItsOwnCallbackDoesToIt) {
  Player player({1});
  const Aout aout = make_aout();
  player.finish = [&](QavraAudioPcmFrame& frame) {
    // Close has to wait for a running callback, so from inside one it would wait for itself; hence
    // the refusal. Destroy returns nothing, so its refusal can be seen only in the log and in the
    // device still working.
    EXPECT_EQ(qavra_audio_aout_close(aout.get()), QAVRA_ERROR_IN_USE);
    EXPECT_EQ(player.open(aout, kNarrow), already_open());
    qavra_audio_aout_destroy(aout.get());
    qavra_audio_aout_set_volume(aout.get(), 50);
    // A callback may leave nonsense in the frame and in its result; the device has to go by its
    // own buffer size.
    frame = {.size_bytes = UINT32_MAX};
    return INT32_MAX;
  };
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(player.open(aout, kNarrow), QAVRA_ERROR_OK);
    EXPECT_EQ(player.open(aout, kNarrow), already_open());
    EXPECT_TRUE(player.wait_for_calls(5));
    EXPECT_EQ(qavra_audio_aout_close(aout.get()), QAVRA_ERROR_OK);
    EXPECT_EQ(qavra_audio_aout_close(aout.get()), QAVRA_ERROR_OK);
  }
  // Each call tried one destroy, and after the close no further call can come, so the numbers must
  // match exactly.
  EXPECT_EQ(log_.count("[aout_destroy] rejected reason=backend_destroy_deferred"), player.calls);
}

TEST_P(EveryAout, CanBeDrivenFromSeveralThreadsAndIsQuietAfterClose) {
  Player player({1});
  std::atomic<bool> rendering = false;
  player.finish = [&](QavraAudioPcmFrame&) {
    // The old value is true only if another call is still running, so this catches callbacks that
    // overlap when threads open and close the device.
    EXPECT_FALSE(rendering.exchange(true));
    std::this_thread::sleep_for(1ms);
    rendering = false;
    return 2;
  };
  const Aout aout = make_aout();
  run_on_threads(3, [&](int) {
    for (int i = 0; i < 15; ++i) {
      EXPECT_THAT(player.open(aout, kNarrow), testing::AnyOf(QAVRA_ERROR_OK, already_open()));
      qavra_audio_aout_set_volume(aout.get(), i);
      qavra_audio_aout_pause(aout.get(), i % 2);
      qavra_audio_aout_flush(aout.get());
      EXPECT_EQ(qavra_audio_aout_close(aout.get()), QAVRA_ERROR_OK);
    }
  });

  ASSERT_EQ(player.open(aout, kNarrow), QAVRA_ERROR_OK);
  ASSERT_TRUE(wait_until([&] { return rendering.load(); }));
  // Aimed at a running callback: the close must wait for it, or `calls` would still rise after the
  // reading below. The 50 ms are five periods of 10 ms.
  qavra_audio_aout_close(aout.get());
  const int calls = player.calls;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(player.calls, calls);
}

TEST(CallbackAout, DeliversWhatWasRenderedAtTheCurrentVolume) {
  Recorder recorder;
  // A buffer of 80 samples holds this sound of four exactly 20 times, so every block starts at -3.
  Player player({-3, 3, 32767, 9});
  // Of every three calls one delivers 7 bytes, and the results 0 and -1 deliver nothing. The hook
  // below expects the 7 unchanged, though it is three samples and a half.
  player.finish = [&](QavraAudioPcmFrame&) { return std::array{7, 0, -1}[player.calls % 3]; };
  recorder.before_keeping = [](const QavraAudioPcmFrame& frame) {
    EXPECT_THAT(frame, testing::FieldsAre(QavraAudioFormat{8000, 1, 16}, 80, 0, testing::_, 7));
  };
  const Aout aout = make_callback_aout(recorder);
  // Two more calls pass first, so that a block rendered at the old volume is out of the way;
  // next() then drops what has been kept.
  const auto settled_block = [&] {
    EXPECT_TRUE(player.wait_for_calls(2));
    Samples samples = recorder.next(3);
    samples.resize(3);
    return samples;
  };
  EXPECT_EQ(qavra_audio_aout_pause(aout.get(), 1), QAVRA_ERROR_NOT_OPEN);
  EXPECT_EQ(qavra_audio_aout_flush(aout.get()), QAVRA_ERROR_NOT_OPEN);
  // Accepted on a closed device but not carried into the open, since the first block comes at full
  // volume.
  EXPECT_EQ(qavra_audio_aout_set_volume(aout.get(), 10), QAVRA_ERROR_OK);

  ASSERT_EQ(player.open(aout, kNarrow), QAVRA_ERROR_OK);
  EXPECT_EQ(settled_block(), (Samples{-3, 3, 32767}));
  qavra_audio_aout_set_volume(aout.get(), 50);
  // Half of -3 and 3 is cut towards zero, to -1 and 1; 32767 gives 16383.
  EXPECT_EQ(settled_block(), (Samples{-1, 1, 16383}));

  EXPECT_EQ(qavra_audio_aout_pause(aout.get(), 1), QAVRA_ERROR_OK);
  const int calls = player.calls;
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(player.calls, calls + 1);

  qavra_audio_aout_set_volume(aout.get(), 250);
  qavra_audio_aout_pause(aout.get(), 0);
  // A volume of 250 acts as full volume, and one set during a pause holds after it.
  EXPECT_EQ(settled_block(), (Samples{-3, 3, 32767}));
}

TEST(CallbackAout, KeepsToRealTimeThoughItsCallbacksTakeTime) {
  Recorder recorder;
  Player player({1});
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> on_time = false;
  player.finish = [&](QavraAudioPcmFrame&) {
    // Call number n is due no earlier than n * 20 ms after the start. Twenty calls of 25 ms take
    // 500 ms in place of 400, so a device that keeps a schedule is about 100 ms late and catches
    // up; one that adds 20 ms to each call stays 500 ms late, above the 400 ms allowed.
    const auto lateness = std::chrono::steady_clock::now() - start - player.calls.load() * 20ms;
    EXPECT_GE(lateness, 0ms);
    if (player.calls < 20) {
      std::this_thread::sleep_for(25ms);  // Half a second in all, which is never made up if it adds to the period.
    } else if (lateness < 400ms) {
      on_time = true;
    }
    return 0;
  };
  const Aout aout = make_callback_aout(recorder);
  ASSERT_EQ(player.open(aout, {8000, 1, 16, 160}), QAVRA_ERROR_OK);
  EXPECT_TRUE(wait_until([&] { return on_time && player.calls > 35; }));
}

TEST(HeadlessAout, WritesTheSoundUpToItsLimitAndOneSummaryPerOpen) {
  const TempDir dir;
  const std::string summary = dir / "a/b/summary.json", raw = dir / "c/sound.raw";
  const Aout aout = make_headless_aout(summary, raw, 2000);
  Player player(noise(16000, 1, 9000));
  ASSERT_EQ(player.open(aout, kWideStereo), QAVRA_ERROR_OK);
  // A stereo block is 160 * 2 * 2 = 640 bytes, so the limit of 2000 falls within the fourth, and
  // eight calls go well past it.
  ASSERT_TRUE(player.wait_for_calls(8));
  EXPECT_EQ(qavra_audio_aout_flush(aout.get()), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_audio_aout_close(aout.get()), QAVRA_ERROR_OK);
  EXPECT_EQ(read_file(raw), bytes_of(player.sound).substr(0, 2000));
  // The summary describes the first block, so it says 640 bytes and not the final 2000.
  EXPECT_THAT(read_file(summary), testing::MatchesRegex(R"(\{
  "sample_rate_hz": 16000,
  "channels": 2,
  "sample_format": "pcm_s16le",
  "captured_bytes": 640,
  "first_output_ms": [0-9]+
\}
)"));

  player.muted = true;
  ASSERT_EQ(player.open(aout, kNarrow), QAVRA_ERROR_OK);
  ASSERT_TRUE(player.wait_for_calls(2));
  // The open removes the old summary and empties the raw file; without sound no new summary is
  // written.
  EXPECT_TRUE(fs::is_empty(dir / "a/b"));
  EXPECT_TRUE(fs::is_empty(raw));
}

TEST(HeadlessAout, ReportsFilesThatCannotBeStarted) {
  const TempDir dir;
  Player player({1});
  put_file(dir / "file", "");
  EXPECT_EQ(player.open(make_headless_aout(dir / "file/summary", dir / "raw"), kNarrow),
            QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE);
  EXPECT_EQ(player.open(make_headless_aout(dir / "summary", dir.path()), kNarrow), QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE);

  // No file can be made in /proc/self, so the summary cannot be written there.
  for (const auto& [summary, raw] :
       {std::pair<std::string, std::string>{dir / "summary", "/dev/full"}, {"/proc/self/summary", dir / "raw"}}) {
    const Aout aout = make_headless_aout(summary, raw);
    ASSERT_EQ(player.open(aout, kNarrow), QAVRA_ERROR_OK);
    // The open succeeds because the trouble shows only once sound is written, so flush is asked
    // again until it reports the failure.
    ASSERT_TRUE(wait_until([&] { return qavra_audio_aout_flush(aout.get()) == QAVRA_ERROR_FILE_WRITE_FAILED; }));
    // A device whose writing failed still counts as open until it is closed.
    EXPECT_EQ(player.open(aout, kNarrow), QAVRA_ERROR_IN_USE);
    EXPECT_EQ(qavra_audio_aout_close(aout.get()), QAVRA_ERROR_FILE_WRITE_FAILED);
    EXPECT_FALSE(fs::exists(summary));
  }
}

TEST(HeadlessAout, ReplacesOnlyARegularFileOrALinkAtTheSummaryPath) {
  const TempDir dir;
  Player player({1});
  for (const fs::path& summary : make_entries_that_are_not_files(dir.path())) {
    if (fs::is_symlink(summary)) continue;
    const std::string before = identity_of(summary);
    EXPECT_EQ(player.open(make_headless_aout(summary, dir / "raw"), kNarrow), QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE)
        << summary;
    EXPECT_EQ(identity_of(summary), before) << summary;
  }

  // A link is removed at the open and a summary of the device's own takes its place; where it led stays as it was.
  const std::vector<fs::path> links = make_links_of_each_kind(dir.path());
  const std::string led_to = what_links_lead_to(dir.path());
  for (const fs::path& summary : links) {
    const Aout aout = make_headless_aout(summary, dir / "raw");
    ASSERT_EQ(player.open(aout, kNarrow), QAVRA_ERROR_OK) << summary;
    // symlink_status does not follow links, so this fails as long as the link is still in place.
    EXPECT_TRUE(wait_until([&] { return fs::is_regular_file(fs::symlink_status(summary)); })) << summary;
    EXPECT_EQ(qavra_audio_aout_close(aout.get()), QAVRA_ERROR_OK);
    EXPECT_THAT(read_file(summary), testing::HasSubstr("\"sample_format\": \"pcm_s16le\"")) << summary;
  }
  EXPECT_EQ(what_links_lead_to(dir.path()), led_to);
}

TEST(HeadlessAout, KeepsPlayingWhenTheDiskFillsUpButSaysSoAtClose) {
  const TempDir dir;
  const LogCapture quiet;
  rlimit normal{};
  getrlimit(RLIMIT_FSIZE, &normal);
  // Blocks are 160 bytes, so the fourth crosses 500. Only the soft limit is lowered, since a
  // lowered hard limit could not be raised again without privilege.
  const rlimit small{500, normal.rlim_max};
  // By default SIGXFSZ ends the process; ignored, it turns into a failed write.
  std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const ScopeExit restore([&] { setrlimit(RLIMIT_FSIZE, &normal); });

  Player player({1});
  const Aout aout = make_headless_aout(dir / "summary", dir / "raw");
  ASSERT_EQ(player.open(aout, kNarrow), QAVRA_ERROR_OK);
  EXPECT_TRUE(player.wait_for_calls(10));
  EXPECT_EQ(qavra_audio_aout_close(aout.get()), QAVRA_ERROR_FILE_WRITE_FAILED);
}

/// The microphone hears the speaker.
class Room : public testing::Test {
 protected:
  static constexpr size_t kTenthOfASecond = 1600;

  /// Whether a stretch comes in which the tone of `hz` has the given amplitude, on one of `channels`.
  bool hears(double hz, double amplitude, uint32_t channel = 0, uint32_t channels = 1) {
    // Takes fresh tenths of a second until one matches, since a change is heard only after the
    // sound already on its way. The margin of 100 is small against the tones of 3000 to 8000 used
    // here.
    return wait_until([&] {
      const Samples heard = channel_of(recorder_.next(kTenthOfASecond * channels), channel, channels);
      return std::abs(tone_amplitude(heard, 16000, hz) - amplitude) < 100;
    });
  }

  // Members die in reverse order: the devices first, then the objects that their callbacks use,
  // then the server.
  const LogCapture log_;
  SoundServer server_;
  Player player_{tone(16000, 500, 1)};
  Recorder recorder_;
  Aout speaker_ = make_speaker();
  Ain microphone_ = make_microphone();
};

TEST_F(Room, TheMicrophoneHearsEachChannelInBlocksOfTenMilliseconds) {
  Player stereo(interleave(tone(16000, 500, 1, 8000), tone(16000, 1200, 1, 3000)));
  const Aout speaker = make_speaker();
  recorder_.before_keeping = [](const QavraAudioPcmFrame& frame) {
    EXPECT_THAT(frame, testing::FieldsAre(QavraAudioFormat{16000, 2, 16}, 160, 0, testing::_, 640));
  };
  ASSERT_EQ(stereo.open(speaker, kWideStereo), QAVRA_ERROR_OK);
  ASSERT_EQ(recorder_.open(microphone_, kWideStereo), QAVRA_ERROR_OK);
  EXPECT_EQ(recorder_.open(microphone_, kWideStereo), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(hears(500, 8000, 0, 2));
  EXPECT_TRUE(hears(1200, 3000, 1, 2));
}

/// When the loud parts of a sound begin, by the time at which a device's callback had them.
class Onsets {
 public:
  void note(const QavraAudioPcmFrame& frame) {
    // The clicks are a 1000 Hz tone, so each 10 ms block inside one has peaks above 4000 and
    // counts as loud; only the step from quiet to loud is noted.
    const bool loud = std::ranges::any_of(audio::samples_of(frame), [](int16_t sample) { return sample > 4000; });
    const std::lock_guard lock(mutex_);
    if (loud && !loud_) times_.push_back(std::chrono::steady_clock::now());
    loud_ = loud;
  }

  size_t count() const {
    const std::lock_guard lock(mutex_);
    return times_.size();
  }

  /// From each onset here to the first one of `later` after it.
  std::vector<std::chrono::milliseconds> delays_to(const Onsets& later) const {
    const std::scoped_lock lock(mutex_, later.mutex_);
    std::vector<std::chrono::milliseconds> delays;
    for (const auto time : times_) {
      // times_ grows in time order, as upper_bound needs. The last onsets may have nothing after
      // them and then give no delay.
      const auto next = std::ranges::upper_bound(later.times_, time);
      if (next != later.times_.end())
        delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*next - time));
    }
    return delays;
  }

 private:
  mutable std::mutex mutex_;
  bool loud_ = false;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST_F(Room, HoldsNoMoreSoundThanItsBuffersOnTheWayFromSpeakerToMicrophone) {
  // A click every half second, heard from the speaker's sink by the microphone.
  Samples clicks(8000);
  std::ranges::copy(tone(16000, 1000, 0.02, 16000), clicks.begin());
  Player player(clicks);
  Onsets rendered, heard;
  player.finish = [&](QavraAudioPcmFrame& frame) {
    rendered.note(frame);
    return frame.size_bytes;
  };
  recorder_.before_keeping = [&](const QavraAudioPcmFrame& frame) { heard.note(frame); };
  ASSERT_EQ(recorder_.open(microphone_, kWide), QAVRA_ERROR_OK);
  ASSERT_EQ(player.open(speaker_, kWide), QAVRA_ERROR_OK);
  ASSERT_TRUE(wait_until([&] { return heard.count() >= 7; }));
  // Both callbacks use objects local to this test, which die before the fixture's devices, so the
  // devices are closed first.
  qavra_audio_aout_close(speaker_.get());
  qavra_audio_ain_close(microphone_.get());

  // Playout holds its three buffers and the sink's one, capture a fragment and the block that it fills: 60 ms. What
  // is left is for a loaded machine; a server's default buffering, of seconds, or a prebuffer of 100 ms, is caught.
  std::vector<std::chrono::milliseconds> delays = rendered.delays_to(heard);
  ASSERT_GE(delays.size(), 5u);
  std::ranges::sort(delays);
  // The median is taken so that one stalled block does not fail the test.
  EXPECT_LE(delays[delays.size() / 2], 120ms);
}

TEST_F(Room, VolumeAndPauseTakeEffect) {
  ASSERT_EQ(recorder_.open(microphone_, kWide), QAVRA_ERROR_OK);
  // A volume set before the open is kept, 8000 * 0.4 = 3200, while a pause set before it is not:
  // the tone is heard without resuming.
  EXPECT_EQ(qavra_audio_aout_set_volume(speaker_.get(), 40), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_audio_aout_pause(speaker_.get(), 1), QAVRA_ERROR_OK);
  ASSERT_EQ(player_.open(speaker_, kWide), QAVRA_ERROR_OK);
  EXPECT_TRUE(hears(500, 3200));

  EXPECT_EQ(qavra_audio_aout_pause(speaker_.get(), 1), QAVRA_ERROR_OK);
  const int calls = player_.calls;
  EXPECT_TRUE(hears(500, 0));
  EXPECT_LE(player_.calls, calls + 1);

  EXPECT_EQ(qavra_audio_aout_set_volume(speaker_.get(), 250), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_audio_aout_pause(speaker_.get(), 0), QAVRA_ERROR_OK);
  EXPECT_TRUE(hears(500, 8000));

  player_.muted = true;  // The buffers still hold the tone, but are reported as unfilled.
  EXPECT_TRUE(hears(500, 0));
}

TEST_F(Room, FlushDropsWhatIsQueued) {
  ASSERT_EQ(recorder_.open(microphone_, kWide), QAVRA_ERROR_OK);
  ASSERT_EQ(player_.open(speaker_, {16000, 1, 16, 20 * 16000}), QAVRA_ERROR_OK);  // A minute is queued.
  player_.muted = true;
  EXPECT_TRUE(hears(500, 8000));
  EXPECT_EQ(qavra_audio_aout_flush(speaker_.get()), QAVRA_ERROR_OK);
  // Three calls filled the buffers at the open, and three more follow the flush.
  EXPECT_TRUE(wait_until([&] { return player_.calls >= 6; }));  // Refilled, with silence.
  EXPECT_TRUE(hears(500, 0));

  player_.muted = false;
  // The queue now holds up to a minute of silence, which the tone would have to wait for without
  // this flush.
  EXPECT_EQ(qavra_audio_aout_flush(speaker_.get()), QAVRA_ERROR_OK);
  EXPECT_TRUE(hears(500, 8000));
}

TEST_F(Room, TheEchoCancellerGetsWholeBuffersEvenWhenTheyArePartlyFilled) {
  const QavraAudioProcessorConfig config{.sample_rate = 16000, .aec_mode = 1};
  const auto processor =
      make<Owned<QavraAudioProcessor, qavra_audio_processor_destroy>>(qavra_audio_processor_create, &config);
  qavra_audio_processor_internal_set_active(processor.get());
  player_.finish = [](QavraAudioPcmFrame& frame) {
    // Reports 50 of the 160 samples as filled. The processor must still get full blocks, which the
    // error count in its summary confirms.
    frame.samples_per_channel = 50;
    return 100;
  };
  ASSERT_EQ(player_.open(speaker_, kWide), QAVRA_ERROR_OK);
  ASSERT_TRUE(log_.wait_for("[processor_push_active_render_frame] summary"));
  EXPECT_THAT(log_.text(), testing::ContainsRegex("active_render_frame. summary [^\n]* errors=0 last_result=0"));
}

TEST_F(Room, TheMicrophoneCannotBeEndedFromItsOwnCallback) {
  // Holds the raw pointer, because microphone_ belongs to the test's own thread, which resets it
  // while callbacks may still run.
  recorder_.before_keeping = [ain = microphone_.get()](const QavraAudioPcmFrame&) {
    EXPECT_EQ(qavra_audio_ain_close(ain), QAVRA_ERROR_IN_USE);
    qavra_audio_ain_destroy(ain);
  };
  ASSERT_EQ(recorder_.open(microphone_, kWide), QAVRA_ERROR_OK);
  recorder_.next(kTenthOfASecond);
  EXPECT_TRUE(log_.contains("[ain_destroy] rejected reason=backend_destroy_deferred"));
  microphone_.reset();
  EXPECT_TRUE(log_.contains("[ain_destroy] done"));
}

TEST_F(Room, ADeadServerGivesErrorsAndANewOneIsFoundAtTheNextOpen) {
  ASSERT_EQ(player_.open(speaker_, kWide), QAVRA_ERROR_OK);
  ASSERT_EQ(recorder_.open(microphone_, kWide), QAVRA_ERROR_OK);
  server_.daemon().signal(SIGKILL);
  server_.daemon().wait();
  // The call fails, but the speaker keeps the value: once the new server is found, the tone comes
  // at 8000 * 0.5 = 4000.
  EXPECT_EQ(qavra_audio_aout_set_volume(speaker_.get(), 50), QAVRA_ERROR_AUDIO_OUTPUT_RUNTIME_FAILED);
  EXPECT_EQ(qavra_audio_aout_pause(speaker_.get(), 1), QAVRA_ERROR_AUDIO_OUTPUT_RUNTIME_FAILED);
  EXPECT_EQ(qavra_audio_aout_flush(speaker_.get()), QAVRA_ERROR_AUDIO_OUTPUT_RUNTIME_FAILED);
  EXPECT_TRUE(wait_until([&] { return log_.count("reason=stream_lost") == 2; }));
  EXPECT_EQ(qavra_audio_aout_close(speaker_.get()), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_audio_ain_close(microphone_.get()), QAVRA_ERROR_OK);

  EXPECT_EQ(player_.open(speaker_, kWide), QAVRA_ERROR_AUDIO_OUTPUT_OPEN_FAILED);
  EXPECT_EQ(recorder_.open(microphone_, kWide), QAVRA_ERROR_AUDIO_INPUT_OPEN_FAILED);
  EXPECT_EQ(log_.count("error=Connection refused"), 2);

  const SoundServer restarted;
  ASSERT_EQ(player_.open(speaker_, kWide), QAVRA_ERROR_OK);
  ASSERT_EQ(recorder_.open(microphone_, kWide), QAVRA_ERROR_OK);
  EXPECT_TRUE(hears(500, 4000));
}

TEST_F(Room, AFrozenServerHangsNothing) {
  ASSERT_EQ(player_.open(speaker_, kWide), QAVRA_ERROR_OK);
  ASSERT_EQ(recorder_.open(microphone_, kWide), QAVRA_ERROR_OK);
  // A stopped process keeps its sockets open but answers nothing, so the devices must give up
  // waiting by themselves.
  server_.daemon().signal(SIGSTOP);
  EXPECT_EQ(qavra_audio_ain_close(microphone_.get()), QAVRA_ERROR_OK);
  // Runs beside the flush below, so the speaker is tested while a capture open is waiting. The
  // jthread joins at the end of the test, before the fixture's devices go.
  std::jthread opener([&] { EXPECT_EQ(recorder_.open(microphone_, kWide), QAVRA_ERROR_AUDIO_INPUT_OPEN_FAILED); });
  EXPECT_TRUE(wait_until([&] { return qavra_audio_aout_flush(speaker_.get()) != QAVRA_ERROR_OK; }));
  EXPECT_EQ(qavra_audio_aout_close(speaker_.get()), QAVRA_ERROR_OK);
}

}  // namespace
}  // namespace qavra::test
