/*
 * Plays encoded clips through a video downlink and checks the pictures that reach a recording
 * screen, along with the states, metrics, timing and error codes. Pictures are decoded and shown
 * after a submit has returned, so the tests submit, wait for a presented time, a state or a count,
 * and only then compare. A table of routes covers codecs, preferences and screens, and single
 * tests cover decoder changes, ends of stream, full queues and faults. Later tests send in real
 * time to judge the pace and the following of audio or video. Others race starts, stops, releases
 * and vout swaps across threads.
 */
#include <atomic>
#include <filesystem>
#include <future>

#include "foundation/logging/logging.h"
#include "media/video_rig.h"
#include "support/files.h"
#include "support/live_record.h"
#include "support/log_capture.h"

namespace qavra::test {
namespace {

using testing::ElementsAre;

constexpr auto kAuto = QAVRA_VIDEO_DECODER_PREFERENCE_AUTO;
constexpr auto kSoftware = QAVRA_VIDEO_DECODER_PREFERENCE_SOFTWARE;
constexpr auto kHardware = QAVRA_VIDEO_DECODER_PREFERENCE_HARDWARE;
constexpr int64_t kFrameUs = Clip::kFrameDurationUs;
constexpr int64_t kSecondUs = 1'000'000;
// 2^32 ms are 4,294,967,296,000 µs. The shift is done in 64 bits because a 32-bit int cannot hold
// it.
constexpr int64_t kWrapUs = (int64_t{1} << 32) * 1000;  // Where the transport's milliseconds go round.
// A path that exists but is no codec. Platform decoding cannot start on it, so the automatic
// preference ends up in software and the hardware preference fails.
constexpr char kNoCodecDevice[] = "/dev/null";

// One way from codec to screen. The backend is the expected outcome; the other fields set up the
// conditions for it.
struct Route {
  const char* name;
  QavraMediaCodec codec;
  QavraVideoDecoderPreference preference;
  Screen::Kind screen;
  const char* codec_device;
  QavraVideoDecoderBackend backend;
};

class VideoRoute : public testing::TestWithParam<Route> {};

TEST_P(VideoRoute, ShowsEveryPictureInOrderThroughAChangeOfSize) {
  const Route& route = GetParam();
  // Set before the downlink is made and kept for the whole test, so that any decoder it opens sees
  // this device.
  const ScopedEnv device("QAVRA_CODEC_DEVICE", route.codec_device);
  const Clip first({.codec = route.codec, .width = 192, .height = 108, .frames = 8});
  const Clip second({.codec = route.codec, .width = 160, .height = 120, .frames = 8});
  Screen screen(route.screen);
  VideoDownlink downlink(route.preference);
  downlink.start(screen.vout.get());

  downlink.play(first);
  // Eight frames of the first clip take up times 0 to 7, so the second begins at 8. Its first
  // three frames end at time 10, which is awaited next so that the size change is complete before
  // more is queued.
  downlink.play(second, 8 * kFrameUs, 0, 3);
  ASSERT_TRUE(downlink.wait_for_pts(10 * kFrameUs));
  downlink.play(second, 8 * kFrameUs, 3, 8);  // These are the first to be queued with the new size.
  ASSERT_TRUE(downlink.wait_for_pts(15 * kFrameUs));

  const QavraVideoPixelFormat format = route.screen == Screen::kSoftwareOnly ? kI420 : kRgba;
  std::vector<std::string> expected = first.pictures(format);
  // On this route the pictures after the change come out scaled to the first size and cannot be
  // compared with the second clip. Only the first eight are matched then, though all 16 must still
  // be shown.
  const bool scaled_to_first_size = format == kRgba && route.backend == QAVRA_VIDEO_DECODER_BACKEND_SOFTWARE;
  if (!scaled_to_first_size) std::ranges::copy_n(second.pictures(format).begin(), 8, std::back_inserter(expected));
  const auto shown = screen.shown();
  ASSERT_EQ(shown.size(), 16u);
  for (size_t index = 0; index < expected.size(); ++index) {
    const auto likeness = [&](const std::string& picture) { return psnr(shown[index].pixels, picture); };
    // Each shown picture must resemble its own original more than any other. This finds swapped or
    // repeated pictures, which a limit on likeness alone could let through.
    EXPECT_EQ(std::ranges::max_element(expected, {}, likeness) - expected.begin(), index);
    // The limit is lower for RGBA because converting the colours costs some likeness even when the
    // right picture is shown.
    EXPECT_GT(likeness(expected[index]), format == kI420 ? 40 : 25) << index;
  }
  EXPECT_THAT(downlink.sizes.all(), ElementsAre("192x108", "160x120"));
  EXPECT_THAT(downlink.debug(),
              testing::FieldsAre(route.codec, bitstream_of(route.codec), 160, 120, route.preference, route.backend));
  downlink.stop();
  EXPECT_THAT(downlink.verdicts(), ElementsAre("rendering", "stopped"));
  EXPECT_FALSE(screen.is_open());
}

constexpr auto kInSoftware = QAVRA_VIDEO_DECODER_BACKEND_SOFTWARE;
constexpr auto kOnPlatform = QAVRA_VIDEO_DECODER_BACKEND_PLATFORM;
// The H265 row shows that a software preference holds even on a screen that takes native pictures.
// The last row differs from NativeH264 only in its device, and falls back to software.
constexpr Route kRoutes[] = {
    {"H264", kH264, kAuto, Screen::kSoftwareOnly, "software", kInSoftware},
    {"H265", kH265, kSoftware, Screen::kTakesNativePictures, "software", kInSoftware},
    {"Mjpeg", kMjpeg, kAuto, Screen::kSoftwareOnly, "software", kInSoftware},
    {"NativeH264", kH264, kAuto, Screen::kTakesNativePictures, "software", kOnPlatform},
    {"NativeH265", kH265, kHardware, Screen::kTakesNativePictures, "software", kOnPlatform},
    {"WithoutACodecDevice", kH264, kAuto, Screen::kTakesNativePictures, kNoCodecDevice, kInSoftware},
};
INSTANTIATE_TEST_SUITE_P(, VideoRoute, testing::ValuesIn(kRoutes), [](const auto& test) { return test.param.name; });

// Each case takes away one thing that hardware decoding needs: a supported codec, a screen for
// native pictures, or a working device. The error has to name which one.
TEST(VideoDownlink, FailsOnceWhereHardwareIsDemandedAndCannotServe) {
  const ScopedEnv device("QAVRA_CODEC_DEVICE", kNoCodecDevice);
  const std::tuple<QavraMediaCodec, Screen::Kind, QavraError> cases[] = {
      {kMjpeg, Screen::kTakesNativePictures, QAVRA_ERROR_VIDEO_DECODER_CODEC_UNSUPPORTED},
      {kH264, Screen::kSoftwareOnly, QAVRA_ERROR_VIDEO_OUTPUT_TARGET_UNAVAILABLE},
      {kH264, Screen::kTakesNativePictures, QAVRA_ERROR_VIDEO_DECODER_INITIALIZATION_FAILED}};
  for (const auto& [codec, kind, error] : cases) {
    Screen screen(kind);
    VideoDownlink downlink(kHardware);
    downlink.start(screen.vout.get());
    downlink.play(Clip({.codec = codec, .frames = 3}));
    // Waits until all three frames are counted as unavailable, so that the single failure state
    // below is known to cover three refused frames.
    ASSERT_TRUE(wait_until([&] { return downlink.metrics().local_latency.session_total.unavailable_count == 3; }));
    downlink.stop();
    EXPECT_EQ(downlink.states.count(failed_with(error)), 1) << error;
    EXPECT_EQ(screen.count(), 0u);
  }
}

TEST(VideoDownlink, SkipsToTheFirstKeyFrameAndTakesParameterSetsThatComeAlone) {
  const Clip clip({.frames = 3});
  const std::string_view key = clip.units[0];
  // A start code followed by 0x65 begins the key frame's slice in H.264, so what precedes it holds
  // the parameter sets. The length is given because the text starts with zero bytes.
  const size_t slice = key.find(std::string_view("\0\0\1\x65", 4));
  ASSERT_NE(slice, key.npos);
  for (const char* const codec_device : {"software", kNoCodecDevice}) {
    const ScopedEnv device("QAVRA_CODEC_DEVICE", codec_device);
    Screen screen(Screen::kTakesNativePictures);
    VideoDownlink downlink;
    downlink.start(screen.vout.get());
    // Plays the clip from its second frame on. These frames have no key frame to build on, so they
    // are dropped without a failure state.
    downlink.play(clip, 0, 1);
    for (const std::string_view part : {key.substr(0, slice), key.substr(slice)}) {
      QavraVideoEncodedFrame frame = encoded_frame(kH264, part);
      frame.key_frame = true;
      ASSERT_EQ(downlink.submit(frame), kOk);
    }
    downlink.play(clip, 0, 1);
    ASSERT_TRUE(downlink.wait_for_pts(2 * kFrameUs));
    downlink.stop();
    // The key frame and the two frames after it. The two sent before the key frame are not among
    // them.
    EXPECT_EQ(screen.count(), 3u);
    EXPECT_THAT(downlink.verdicts(), ElementsAre("rendering", "stopped"));
  }
}

// Key frames lie at 0, 6 and 12. Between two native screens the decoder stays. Going to the
// software screen at 4 loses frames 4 and 5, as the platform decoder cannot serve it before the
// key frame at 6. Back on a native screen at 8, software decoding goes on without loss until 12.
TEST(VideoDownlink, ChangesItsDecoderOnlyAtAKeyFrame) {
  const ScopedEnv device("QAVRA_CODEC_DEVICE", "software");
  const Clip clip({.frames = 14, .key_frame_interval = 6});
  Screen native(Screen::kTakesNativePictures), other_native(Screen::kTakesNativePictures), software;
  VideoDownlink downlink;
  downlink.start(nullptr);
  const auto play_on = [&](Screen& screen, size_t from, size_t to, QavraVideoDecoderBackend backend) {
    const size_t before = screen.count();
    // The screen changes before the frames are submitted, so the count tells how many of exactly
    // these frames reached it.
    downlink.show_on(screen.vout.get());
    downlink.play(clip, 0, from, to);
    EXPECT_TRUE(downlink.wait_for_pts(static_cast<int64_t>(to - 1) * kFrameUs));
    EXPECT_EQ(downlink.debug().decoder_backend, backend) << from;
    return screen.count() - before;
  };
  EXPECT_EQ(play_on(native, 0, 2, kOnPlatform), 2u);
  EXPECT_EQ(play_on(other_native, 2, 4, kOnPlatform), 2u);
  EXPECT_EQ(play_on(software, 4, 8, kInSoftware), 2u);
  EXPECT_EQ(play_on(native, 8, 12, kInSoftware), 4u);
  EXPECT_EQ(play_on(native, 12, 14, kOnPlatform), 2u);
  EXPECT_THAT(downlink.verdicts(), ElementsAre("rendering"));
}

TEST(VideoDownlink, PlaysAStreamToItsEndAndTakesNoMoreUntilRestarted) {
  const Clip clip({.frames = 6});
  Screen screen;
  VideoDownlink downlink;
  EXPECT_EQ(qavra_media_downlink_video_signal_end_of_stream(downlink.handle), QAVRA_ERROR_NOT_STARTED);
  // A frame before the start is accepted but not shown, as the count at the end proves.
  EXPECT_EQ(downlink.submit(clip.frame(0)), kOk);

  // The times go down and up again between runs, so nothing of the last run's clock may carry
  // over; the position starts at -1 each time.
  for (const int64_t start_us : {60'000'000L, 0L, 3'600'000'000L}) {
    downlink.start(screen.vout.get());
    EXPECT_EQ(downlink.pts_us(), -1);
    downlink.play(clip, start_us);
    EXPECT_EQ(qavra_media_downlink_video_signal_end_of_stream(downlink.handle), kOk);
    // The end of stream closes the input at once, while the pictures already queued still play to
    // the last.
    EXPECT_EQ(downlink.submit(clip.frame(0)), QAVRA_ERROR_ALREADY_STOPPED);
    ASSERT_TRUE(downlink.wait_for_pts(start_us + 5 * kFrameUs));
    downlink.stop();
  }
  // Three runs of six pictures. Neither the frame before the first start nor those after an end of
  // stream add to them.
  EXPECT_EQ(screen.count(), 18u);
}

TEST(VideoDownlink, TakesOverAnOpenVoutAndDumpsWhatItIsGivenUntilStop) {
  const TempDir dir;
  ASSERT_EQ(foundation::logging::internal::initialize(dir.path().c_str()), kOk);
  const Clip clip({.frames = 2});
  Screen screen;
  // The vout is already open when the downlink receives it. The downlink must use it as it is, and
  // closes it at each stop all the same.
  ASSERT_EQ(open(screen.vout), kOk);
  VideoDownlink downlink;
  ASSERT_EQ(qavra_media_downlink_video_start_raw_dump(downlink.handle, "peer"), kOk);

  for (size_t run = 1; run <= 2; ++run) {
    downlink.start(screen.vout.get());
    downlink.play(clip);
    ASSERT_TRUE(screen.wait_for(2 * run));
    downlink.stop();
    EXPECT_FALSE(screen.is_open());
  }
  const auto dump = std::filesystem::directory_iterator(dir / "logging/media_raw_dump")->path();
  // Two runs were played but the dump holds the two units once, so the first stop ended it.
  EXPECT_EQ(read_file(dump / "peer.h264"), clip.units[0] + clip.units[1]);
}

TEST(VideoDownlink, WithoutAVoutBuffersUpToItsLimitAndLosesNothingThatItTook) {
  const Clip clip({.width = 64, .height = 48, .frames = 1});
  // The negative start makes the times pass through 0 while frames are waiting, which must not
  // disturb their order or the length of the queue.
  for (const int64_t first_pts_us : {int64_t{0}, int64_t{-300'000}}) {
    SCOPED_TRACE(first_pts_us);
    Screen screen;
    VideoDownlink downlink;
    downlink.start(nullptr);
    QavraVideoEncodedFrame frame = clip.frame(0);
    frame.pts_us = first_pts_us;
    for (int index = 0; index < 512; ++index, frame.pts_us += 1000) ASSERT_EQ(downlink.submit(frame), kOk);
    EXPECT_EQ(downlink.submit(frame), QAVRA_ERROR_MEDIA_DOWNLINK_QUEUE_FULL);
    ASSERT_TRUE(downlink.states.wait_for("buffering"));
    // 512 frames that are 1 ms apart span 511 ms from the first to the last.
    EXPECT_EQ(downlink.metrics().pending_undecoded_ms, 511u) << "times below 0 last as long as others";
    EXPECT_TRUE(downlink.metrics().startup_input && !downlink.metrics().startup_decoded);

    downlink.show_on(screen.vout.get());
    ASSERT_TRUE(downlink.wait_for_pts(first_pts_us + 511'000));
    EXPECT_EQ(screen.count(), 512u);
    EXPECT_EQ(downlink.metrics().local_latency.session_total.samples, 512u);
    EXPECT_EQ(downlink.states.all()[1], "rendering");
  }
}

TEST(VideoDownlink, DecodesOnlyFourPicturesAheadOfAStuckVoutAndSetVoutWaitsForIt) {
  const Clip clip({.frames = 20});
  std::promise<void> release;
  Screen screen;
  // Holds the vout inside its first picture until the test lets go. The future is shared because
  // the callback waits on it again for every later picture.
  screen.on_event = [released = release.get_future().share()](const std::string&) { released.wait(); };
  VideoDownlink downlink;
  downlink.start(screen.vout.get());
  // The first frame goes alone, so that it is known to hold the vout before the other 19 are
  // queued. Of those, 4 are decoded ahead and 15 stay undecoded, at 40 ms each.
  downlink.play(clip, 0, 0, 1);
  EXPECT_TRUE(screen.wait_for(1));
  downlink.play(clip, 0, 1);
  EXPECT_TRUE(wait_until([&] { return downlink.metrics().pending_decoded_ms == 4 * 40; }));

  auto detached = std::async(std::launch::async, [&] {
    // Leaves time for a decoder that does not stop at four to give itself away.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(downlink.metrics().pending_undecoded_ms, 15u * 40);
    downlink.show_on(nullptr);
  });
  // Taking the vout away has to wait for the render in progress; returning early would let a
  // caller destroy a vout still in use.
  EXPECT_EQ(detached.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  detached.get();
  EXPECT_FALSE(screen.is_open());
}

/// The faults that no real vout shows on demand.
TEST(VideoDownlink, RetriesAnUnavailableTargetAndAFailedOpenWithoutSpinning) {
  // Static, because the operations below are plain function pointers and their lambdas can capture
  // nothing.
  static std::atomic<int> opens, renders;
  static constexpr QavraVideoVoutBackendOps kOps{
      .open = [](QavraVideoVout*, const QavraVideoIoConfig*) -> QavraError {
        return ++opens == 1 ? QAVRA_ERROR_VIDEO_OUTPUT_OPEN_FAILED : kOk;
      },
      .render_frame = [](QavraVideoVout*, const QavraVideoPixelFrame*) -> QavraError {
        return ++renders <= 40 ? QAVRA_ERROR_VIDEO_OUTPUT_TARGET_UNAVAILABLE : kOk;
      }};
  QavraVideoVout vout{.ops = &kOps};
  const LiveRecord<QavraVideoVout> live_vout(vout);
  const Clip clip({.codec = kMjpeg, .frames = 2});
  VideoDownlink downlink;
  downlink.start(&vout);
  downlink.play(clip, 0, 0, 1);
  ASSERT_TRUE(downlink.states.wait_for(failed_with(QAVRA_ERROR_VIDEO_OUTPUT_OPEN_FAILED)));
  EXPECT_EQ(downlink.submit(clip.frame(1)), QAVRA_ERROR_VIDEO_OUTPUT_OPEN_FAILED);
  // Measures the processor time of the process and not the time passed. Retrying in a loop without
  // sleeping would use up most of the 300 ms.
  const std::clock_t cpu_before = std::clock();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(std::clock() - cpu_before, CLOCKS_PER_SEC / 10);

  downlink.stop();
  downlink.start(&vout);
  const auto started = std::chrono::steady_clock::now();
  downlink.play(clip);
  ASSERT_TRUE(downlink.wait_for_pts(kFrameUs));
  // The 40 refused renders are at least 5 ms apart, so they take 200 ms or more.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40 * 5ms);
  // 40 refusals and 2 pictures: a refused picture is tried again and not dropped. An unavailable
  // target also brings no failure state, as the verdicts show.
  EXPECT_EQ(renders, 42);
  EXPECT_THAT(downlink.verdicts(), ElementsAre(testing::StartsWith("failed"), "stopped", "rendering"));
}

// Sets up a video that has shown some pictures in step with its audio and still has more than half
// of them to go when the sound runs out. Each test then ends the sound in another way.
class FollowingAudio : public testing::Test {
 protected:
  /// Plays 1 s of video against 0.4 s of sound.
  void SetUp() override {
    // Notes where the audio stands at the moment each picture is shown, to be compared with that
    // picture's time later.
    screen_.on_event = [this](const std::string&) { audio_pts_us_.add(std::to_string(audio_.pts_us())); };
    audio_.start();
    video_.start(screen_.vout.get());
    ASSERT_EQ(qavra_media_downlink_video_follow_audio(video_.handle, audio_.handle), kOk);
    // The times start at 40 ms, so the picture with index k belongs to (k + 1) * 40 ms.
    video_.play(Clip({.width = 64, .height = 48, .frames = 25}), kFrameUs);
    ASSERT_TRUE(wait_until([&] { return video_.metrics().pending_decoded_ms >= 3 * 40; }));
    // Pictures are decoded and ready, but none may appear before the audio has a position to
    // follow.
    ASSERT_EQ(screen_.count(), 0u);
    play_sound(40);
    ASSERT_TRUE(wait_until([&] { return audio_pts_us_.all().size() >= 5; }));
  }

  void play_sound(int blocks) {
    // Times begin at 0 on each call, so a second call takes the audio back to the start. A block
    // of 80 samples is 10 ms.
    for (int block = 0; block < blocks; ++block) ASSERT_EQ(audio_.submit_pcm(Samples(80, 1), block * 10'000), kOk);
  }

  void expect_every_picture() {
    ASSERT_TRUE(screen_.wait_for(25));
    for (int picture = 0; picture < 5; ++picture) {
      // No picture may come more than 2 ms before its sound. Only the first five are checked, as
      // the later ones go on without audio.
      EXPECT_GE(std::stoll(audio_pts_us_.all()[picture]) + 2000, (picture + 1) * kFrameUs);
    }
  }

  // Members are destroyed in reverse order, so the video goes first, before the screen it draws on
  // and before the audio and the list that the screen's callback uses.
  LogCapture log_;
  Downlink audio_;
  Events audio_pts_us_;
  Screen screen_;
  VideoDownlink video_;
};

TEST_F(FollowingAudio, GoesOnWhenTheSoundEnds) {
  ASSERT_EQ(qavra_media_downlink_audio_signal_end_of_stream(audio_.handle), kOk);
  expect_every_picture();
  EXPECT_TRUE(log_.contains("drained=1 action=use_self_timing"));
}

TEST_F(FollowingAudio, GoesOnWhenTheSoundRestartsFromZero) {
  play_sound(20);
  expect_every_picture();
}

TEST_F(FollowingAudio, GoesOnWhenTheAudioDownlinkStops) {
  ASSERT_EQ(qavra_media_downlink_audio_stop(audio_.handle), kOk);
  expect_every_picture();
}

/// Sends a clip over and over as a sender does, in real time from when it is made: `burst` frames come together, as a
/// network delivers them. The clip's key frames must begin it.
class Sender {
 public:
  Sender(VideoDownlink& downlink, const Clip& clip, int64_t frame_us, int burst = 1)
      : downlink_(downlink), clip_(clip), frame_us_(frame_us), burst_(burst) {}

  /// Sends `count` frames, the first with `first_pts_us`.
  void send(int count, int64_t first_pts_us) {
    for (int i = 0; i < count; ++i, ++sent_) {
      // Each frame leaves at the end of its burst, as an absolute time, so delays do not add up.
      // With 40 ms and bursts of two, frames 0 and 1 go at 80 ms, 2 and 3 at 160 ms. The count
      // runs on across calls, so a jump in the times leaves the sending pace alone.
      std::this_thread::sleep_until(start_ + std::chrono::microseconds((sent_ / burst_ + 1) * burst_ * frame_us_));
      QavraVideoEncodedFrame frame = clip_.frame(sent_ % clip_.units.size());
      // Without a size in the frame, it has to come from the coded stream.
      frame.width = frame.height = 0;
      frame.pts_us = first_pts_us + i * frame_us_;
      ASSERT_EQ(downlink_.submit(frame), kOk);
    }
  }

  int sent() const { return sent_; }
  // When the latest frame was due, by the same sum as in send(). At least one frame must have been
  // sent.
  std::chrono::steady_clock::time_point last_sent() const {
    return start_ + std::chrono::microseconds(((sent_ - 1) / burst_ + 1) * burst_ * frame_us_);
  }

 private:
  VideoDownlink& downlink_;
  // Only a reference, so the clip has to outlive the sender.
  const Clip& clip_;
  const int64_t frame_us_;
  const int burst_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int sent_ = 0;
};

/// The times between the pictures shown, from the `from`th on.
std::vector<std::chrono::microseconds> intervals(const Screen& screen, size_t from = 0) {
  const auto shown = screen.shown();
  std::vector<std::chrono::microseconds> gaps;
  // A gap is stored for the picture that ends it, so `from` = 25 includes the wait between
  // pictures 24 and 25. Picture 0 has none before it, hence the minimum of 1.
  for (size_t i = std::max<size_t>(from, 1); i < shown.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::microseconds>(shown[i].at - shown[i - 1].at));
  }
  return gaps;
}

long count_if(const std::vector<std::chrono::microseconds>& gaps, auto predicate) {
  return std::ranges::count_if(gaps, predicate);
}

const Clip& small_clip() {
  // With a single key frame at the beginning, the clip can be repeated end to end. It is static so
  // that it outlives the senders that refer to it.
  static const Clip clip({.width = 64, .height = 48, .frames = 25, .key_frame_interval = 25});
  return clip;
}

TEST(VideoDownlink, KeepsItsPaceThroughJumpsOfTheTimesInEitherDirection) {
  const struct {
    const char* name;
    int64_t first_pts_us, jump_us;
  } cases[] = {{"+60 s", 10 * kSecondUs, 60 * kSecondUs},
               {"-5 s", 10 * kSecondUs, -5 * kSecondUs},
               {"wrap of the transport's milliseconds", kWrapUs - kSecondUs, -kWrapUs}};
  for (const auto& [name, first_pts_us, jump_us] : cases) {
    SCOPED_TRACE(name);
    Screen screen;
    VideoDownlink downlink;
    downlink.start(screen.vout.get());
    Sender sender(downlink, small_clip(), kFrameUs, 2);
    sender.send(25, first_pts_us);
    sender.send(50, first_pts_us + 25 * kFrameUs + jump_us);
    ASSERT_TRUE(screen.wait_for(75));
    const auto after_jump = intervals(screen, 25);
    EXPECT_LT(std::ranges::max(after_jump), 500ms);
    // Frames arrive in pairs. Shown on arrival, about 25 of the 50 gaps would be close to zero;
    // paced by their times, few are.
    EXPECT_LT(count_if(after_jump, [](auto gap) { return gap < 10ms; }), 12) << "shown as they came, two at once";
    downlink.stop();
  }
}

TEST(VideoDownlink, GivesBackTheDelayOfAVoutThatCameLateAndKeepsThePace) {
  constexpr int64_t k30FpsUs = 33'333;
  Screen screen;
  VideoDownlink downlink;
  downlink.start(nullptr);
  Sender sender(downlink, small_clip(), k30FpsUs);
  // The vout comes from another thread 200 ms after sending began, so the downlink starts with a
  // backlog while frames keep arriving.
  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    downlink.show_on(screen.vout.get());
  });
  sender.send(120, 0);
  ASSERT_TRUE(screen.wait_for(120));
  const auto gaps = intervals(screen);
  EXPECT_GT(count_if(gaps, [](auto gap) { return gap >= 20ms && gap <= 50ms; }), 90);
  // The backlog must be gone by the end, with the last picture shown soon after it was sent. The
  // count of regular gaps above rules out that it was dropped in one rush.
  EXPECT_LT(screen.shown().back().at - sender.last_sent(), 50ms);
}

TEST(VideoDownlink, RendersAgainAfterAnUndecodablePacket) {
  const Clip clip({.frames = 10});
  Screen screen;
  VideoDownlink downlink;
  downlink.start(screen.vout.get());
  downlink.play(clip, 0, 0, 5);
  ASSERT_TRUE(screen.wait_for(5));
  // A start code and the header of a key frame slice, then bytes that do not decode. The length of
  // 5 keeps the zero bytes in the string.
  const std::string garbage = std::string("\0\0\0\1\x65", 5) + std::string(200, '\xff');
  // One microsecond before the next frame's time, so the order of the times is kept.
  ASSERT_EQ(downlink.submit(encoded_frame(kH264, garbage, 5 * kFrameUs - 1)), kOk);
  ASSERT_TRUE(downlink.states.wait_for(failed_with(QAVRA_ERROR_VIDEO_DECODER_INPUT_REJECTED)));
  downlink.play(clip, 0, 5);
  ASSERT_TRUE(downlink.wait_for_pts(9 * kFrameUs));
  EXPECT_THAT(downlink.verdicts(),
              ElementsAre("rendering", failed_with(QAVRA_ERROR_VIDEO_DECODER_INPUT_REJECTED), "rendering"));
}

TEST(VideoDownlink, ShowsThePicturesOfAudioThatNeverPlays) {
  for (const bool speaker : {false, true}) {
    SCOPED_TRACE(speaker ? "a speaker that cannot open" : "no sound at all");
    Downlink audio;
    if (speaker) audio.aout = make_speaker();
    audio.start();
    // One block gives the audio something to play and no way to play it. The video must not wait
    // for a position that does not come.
    ASSERT_EQ(audio.submit_pcm(Samples(80, 1), 0), kOk);
    Screen screen;
    VideoDownlink video;
    video.start(screen.vout.get());
    ASSERT_EQ(qavra_media_downlink_video_follow_audio(video.handle, audio.handle), kOk);
    Sender(video, small_clip(), kFrameUs).send(50, 0);
    EXPECT_TRUE(screen.wait_for(50));
    EXPECT_EQ(audio.states.count(failed_with(QAVRA_ERROR_AUDIO_OUTPUT_OPEN_FAILED)), speaker ? 1 : 0);
    EXPECT_LT(std::ranges::max(intervals(screen, 1)), 500ms);
  }
}

TEST(VideoDownlink, FollowsAudioWhoseTimesWrapOrAreNegativeWithoutAFreeze) {
  const struct {
    const char* name;
    int64_t first_pts_us, audio_ahead_us;
  } cases[] = {{"both wrap", kWrapUs - kSecondUs, 0},
               {"the audio wraps first", kWrapUs - kSecondUs, 300'000},
               {"below 0", -kSecondUs, 0}};
  for (const auto& [name, first_pts_us, audio_ahead_us] : cases) {
    SCOPED_TRACE(name);
    const auto wrapped = [](int64_t pts_us) { return pts_us >= 0 ? pts_us % kWrapUs : pts_us; };
    Downlink audio;
    audio.start();
    Screen screen;
    VideoDownlink video;
    video.start(screen.vout.get());
    ASSERT_EQ(qavra_media_downlink_video_follow_audio(video.handle, audio.handle), kOk);
    std::atomic<bool> done = false;
    auto sound = std::async(std::launch::async, [&] {
      const auto start = std::chrono::steady_clock::now();
      for (int block = 0; !done; ++block) {
        // Sleeping until absolute times keeps the sound in step with the video sender, which works
        // the same way.
        std::this_thread::sleep_until(start + block * 10ms);
        audio.submit_pcm(Samples(80, 1), wrapped(first_pts_us + audio_ahead_us + block * 10'000));
      }
    });
    Sender sender(video, small_clip(), kFrameUs);
    // One frame per call, so each time is wrapped by itself while the sender keeps its pace.
    for (int i = 0; i < 50; ++i) sender.send(1, wrapped(first_pts_us + i * kFrameUs));
    // Not an assertion that returns: leaving before `done` is set would block for good in the
    // destructor of the future, whose thread runs until then.
    EXPECT_TRUE(screen.wait_for(50));
    done = true;
    EXPECT_LT(std::ranges::max(intervals(screen, 5)), 500ms);
  }
}

TEST(VideoDownlink, SurvivesStartsStopsAndReleasesRacedAgainstSubmitsOfJumpingTimes) {
  const Clip& clip = small_clip();
  Screen screen;
  Downlink audio;
  VideoDownlink video;
  audio.start();
  video.start(screen.vout.get());
  // The threads work on references of their own, so the objects stay alive when the test's handles
  // are released in the middle of the race.
  QavraMediaDownlinkAudio* const audio_handle = qavra_media_downlink_audio_retain(audio.handle);
  QavraMediaDownlinkVideo* const video_handle = qavra_media_downlink_video_retain(video.handle);
  // Each turn adds 40 ms and starts again after 50. The second of every three such groups lies at
  // the wrap: turn 49 gives 1.96 s, turn 50 gives 1 ms before the wrap, and turn 100 gives 0.
  const auto jumping = [](int turn) { return (turn % 50) * kFrameUs + (turn / 50 % 3 == 1 ? kWrapUs - 1000 : 0); };
  std::atomic<bool> done = false;
  run_on_threads(4, [&](int role) {
    for (int turn = 0; !done; ++turn) {
      if (role == 0) {
        QavraVideoEncodedFrame frame = clip.frame(turn % clip.units.size());
        frame.pts_us = jumping(turn);
        qavra_media_downlink_video_submit_frame(video_handle, &frame);
        std::this_thread::sleep_for(1ms);
      } else if (role == 1) {
        const Samples block(80, 1);
        // Two seconds behind the video, so the times of the first turns are below 0.
        const QavraAudioEncodedFrame frame{QAVRA_MEDIA_CODEC_PCM, kNarrowband, jumping(turn) - 2 * kSecondUs,
                                           reinterpret_cast<const uint8_t*>(block.data()), block.size() * 2};
        qavra_media_downlink_audio_submit_frame(audio_handle, &frame);
        std::this_thread::sleep_for(1ms);
      } else if (role == 2) {
        qavra_media_downlink_audio_stop(audio_handle);
        std::this_thread::sleep_for(turn % 5 * 3ms);
        qavra_media_downlink_audio_start(audio_handle);
        turn % 2 ? qavra_media_downlink_video_follow_audio(video_handle, audio_handle)
                 : qavra_media_downlink_video_use_self_timing(video_handle);
        std::this_thread::sleep_for(10ms);
      } else {
        // The varying sleep of 0 to 24 ms lets stops and starts fall at different points of the
        // other threads' work.
        std::this_thread::sleep_for(turn % 7 * 4ms);
        qavra_media_downlink_video_stop(video_handle);
        qavra_media_downlink_video_start(video_handle);
        if (turn == 40) {
          // Clearing the handle as it is released keeps the rig's destructor from releasing it a
          // second time.
          qavra_media_downlink_audio_release(std::exchange(audio.handle, nullptr));
          qavra_media_downlink_video_release(std::exchange(video.handle, nullptr));
        }
        done = turn == 60;
      }
    }
  });

  // And it still works.
  const size_t shown = screen.count();
  // The race may leave the video following the audio, so it is put on its own timing first. The
  // restart then gives the three frames a fresh run.
  ASSERT_EQ(qavra_media_downlink_video_use_self_timing(video_handle), kOk);
  ASSERT_EQ(qavra_media_downlink_video_stop(video_handle), kOk);
  ASSERT_EQ(qavra_media_downlink_video_start(video_handle), kOk);
  for (size_t index = 0; index < 3; ++index) {
    const QavraVideoEncodedFrame frame = clip.frame(index);
    ASSERT_EQ(qavra_media_downlink_video_submit_frame(video_handle, &frame), kOk);
  }
  EXPECT_TRUE(screen.wait_for(shown + 3));
  qavra_media_downlink_video_release(video_handle);
  qavra_media_downlink_audio_release(audio_handle);
}

TEST(VideoDownlink, FollowsVideoWithoutCirclesAndOutlivesItsSource) {
  const Clip clip({.frames = 6});
  Screen source_screen, screen;
  VideoDownlink source, follower, third;
  source.start(source_screen.vout.get());
  follower.start(screen.vout.get());
  ASSERT_EQ(qavra_media_downlink_video_follow_video(follower.handle, source.handle), kOk);
  ASSERT_EQ(qavra_media_downlink_video_follow_video(third.handle, follower.handle), kOk);
  // Source to third to follower and back to source would be a circle in which nobody sets the
  // time. It has to be found across several links and not just for a downlink that follows itself.
  EXPECT_EQ(qavra_media_downlink_video_follow_video(source.handle, third.handle), kInvalid);
  EXPECT_EQ(qavra_media_downlink_video_follow_video(source.handle, source.handle), kInvalid);

  follower.play(clip);
  source.play(clip, 0, 0, 3);
  ASSERT_TRUE(follower.wait_for_pts(2 * kFrameUs));
  source.stop();
  std::this_thread::sleep_for(200ms);
  // A source that is stopped but still exists holds its follower where it was. Only the release
  // below lets the follower go on by itself.
  EXPECT_EQ(screen.count(), 3u);
  qavra_media_downlink_video_release(std::exchange(source.handle, nullptr));
  EXPECT_TRUE(screen.wait_for(6));
}

TEST(VideoDownlink, RefusesSettingsWhileRunningAndStopsWithItsLastReference) {
  VideoDownlink downlink;
  const QavraMediaDownlinkVideoOptions options{kSoftware}, unknown{kHardware + 1};
  const QavraOutputBufferOptions buffer{};
  const QavraMediaDownlinkVideoObserver incomplete{};
  EXPECT_EQ(qavra_media_downlink_video_set_options(downlink.handle, &unknown), kInvalid);
  EXPECT_EQ(qavra_media_downlink_video_set_observer(downlink.handle, &incomplete, nullptr), kInvalid);
  downlink.stop();
  downlink.start(nullptr);
  EXPECT_EQ(qavra_media_downlink_video_start(downlink.handle), kInvalid);
  EXPECT_EQ(qavra_media_downlink_video_set_options(downlink.handle, &options), QAVRA_ERROR_ALREADY_BOUND);
  EXPECT_EQ(qavra_media_downlink_video_set_buffer_options(downlink.handle, &buffer), QAVRA_ERROR_IN_USE);
  EXPECT_EQ(downlink.submit({}), kInvalid);

  // The pair leaves the count as it was. The downlink must go on running, so no stop is reported
  // yet.
  qavra_media_downlink_video_release(qavra_media_downlink_video_retain(downlink.handle));
  EXPECT_EQ(downlink.states.count("stopped"), 0);
  qavra_media_downlink_video_destroy(std::exchange(downlink.handle, nullptr));
  // Read right after the call, so the stop must have been reported by the time the last reference
  // is gone.
  EXPECT_EQ(downlink.states.count("stopped"), 1);
}

// Goes through three callbacks and three ways to end. Ending from within a callback must not wait
// for that same callback, and afterwards the downlink may not touch the vout again.
TEST(VideoDownlink, MayBeEndedFromAnyOfItsCallbacksAndTheVoutDestroyedRightAway) {
  const Clip clip({.frames = 3});
  for (const std::string event : {"size", "rendering", "picture"}) {
    for (const std::string action : {"set_vout", "stop", "release"}) {
      SCOPED_TRACE(action + " on " + event);
      std::atomic<bool> ended = false;
      Screen screen;
      VideoDownlink downlink;
      // A reference for the callback, which the action "release" gives up there.
      QavraMediaDownlinkVideo* const handle = qavra_media_downlink_video_retain(downlink.handle);
      screen.on_event = downlink.on_event = [&](const std::string& heard) {
        if (heard != event || ended) return;
        if (action == "set_vout") qavra_media_downlink_video_set_vout(handle, nullptr);
        if (action == "stop") qavra_media_downlink_video_stop(handle);
        if (action == "release") {
          // The observer goes first, so that giving up the reference reports nothing more to it.
          qavra_media_downlink_video_clear_observer(handle);
          qavra_media_downlink_video_release(handle);
        }
        // During "picture" the vout is itself in the middle of a call, so it cannot be destroyed
        // here and is left to the test's thread.
        if (event != "picture") screen.vout.reset();
        ended = true;
        // Keeps the callback running after `ended` is set, so that the test destroys the vout
        // while the callback has not yet returned.
        std::this_thread::sleep_for(10ms);
      };
      downlink.start(screen.vout.get());
      // Leaves the callback's reference as the last one, so that its release really ends the
      // downlink.
      if (action == "release") qavra_media_downlink_video_release(std::exchange(downlink.handle, nullptr));
      const QavraVideoEncodedFrame frame = clip.frame(0);
      ASSERT_EQ(qavra_media_downlink_video_submit_frame(handle, &frame), kOk);
      ASSERT_TRUE(wait_until([&] { return ended.load(); }));
      screen.vout.reset();
      if (action != "release") qavra_media_downlink_video_release(handle);
    }
  }
}

TEST(VideoDownlink, NeverFailsWhileVoutsAreSwappedAndDestroyedAndItIsRestarted) {
  const ScopedEnv device("QAVRA_CODEC_DEVICE", "software");
  const Clip clip({.width = 64, .height = 48, .frames = 3});
  VideoDownlink downlink;
  downlink.start(nullptr);
  std::atomic<bool> done = false;
  run_on_threads(3, [&](int role) {
    for (int turn = 0; !done; ++turn) {
      if (role == 0) {
        QavraVideoEncodedFrame frame = clip.frame(turn % 3);
        // With every time at 0, a position of 0 tells the restarting thread that a picture of the
        // current run has been shown.
        frame.pts_us = 0;
        downlink.submit(frame);
        std::this_thread::sleep_for(2ms);
      } else if (role == 1) {
        // Also ends on `done`, since no picture may come once the other threads have finished.
        std::ignore = wait_until([&] { return done || downlink.pts_us() == 0; });
        std::this_thread::sleep_for(30ms);
        downlink.stop();
        EXPECT_EQ(qavra_media_downlink_video_start(downlink.handle), kOk);
      } else {
        // The screen lives for one turn only, so its vout is destroyed soon after it is taken
        // away.
        Screen screen(turn % 2 ? Screen::kSoftwareOnly : Screen::kTakesNativePictures);
        downlink.show_on(screen.vout.get());
        // The condition becomes a count of 1 or 0: every third turn waits for a picture, and the
        // others take the vout away at once, perhaps before it was opened.
        EXPECT_TRUE(screen.wait_for(turn % 3 == 0));
        std::this_thread::sleep_for(turn % 7 * 1ms);
        downlink.show_on(nullptr);
        // Once the call that takes the vout away has returned, the vout must already be closed,
        // because it is destroyed next.
        EXPECT_FALSE(screen.is_open());
        done = turn == 60;
      }
    }
  });
  EXPECT_THAT(downlink.states.all(), testing::Each(testing::Not(testing::StartsWith("failed"))));
}

}  // namespace
}  // namespace qavra::test
