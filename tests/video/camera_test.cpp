/*
 * Exercises a camera input from open to close, along with the choice of device and format, the
 * capture statistics and the conversion of frames to NV12. The fixture points QAVRA_CAMERA at a
 * pattern source, so most camera tests need no device; the permission test overrides that value. A
 * camera is opened, started, stopped and closed in that order, while frames reach a callback on
 * another thread. Calls made in the wrong state, from inside the callback or beside a second
 * running camera must return exact error codes and change nothing. The last three tests use no
 * fixture and call their subjects directly.
 */
#include <sys/fsuid.h>

#include <atomic>
#include <filesystem>

#include "platform/video/camera_frame_converter.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "video/apple/camera_format.h"
#include "video/apple/capture_stats.h"
#include "video/fixtures.h"

namespace qavra::test {
namespace {

constexpr QavraError kInUse = QAVRA_ERROR_IN_USE;

class Camera : public testing::Test {
 protected:
  ScopedEnv device{"QAVRA_CAMERA", "pattern"};
  RecordingCamera camera;
};

TEST_F(Camera, DeliversAMovingPictureInTheFormatThatItReports) {
  EXPECT_EQ(camera.start(), QAVRA_ERROR_NOT_OPEN);
  EXPECT_EQ(camera.stop(), QAVRA_ERROR_NOT_OPEN);
  EXPECT_EQ(camera.close(), kOk);
  // The request is only a wish: 600 by 350 at 20 opens as 640 by 360 at 30, and asking for RGBA
  // still delivers NV12. Both rows run on the same camera, so the second also shows that it can be
  // opened again after a close.
  const struct {
    QavraVideoIoConfig request;
    const char* actual;
    PictureShape shape;
    std::int64_t step_us;
  } cases[] = {{{600, 350, 20}, "640x360@30", {640, 360}, 33'333},
               {{16, 16, 10, kRgba}, "320x240@10", {320, 240}, 100'000}};
  for (const auto& [request, actual, shape, step_us] : cases) {
    ASSERT_EQ(camera.open(request), kOk);
    EXPECT_EQ(camera.open(), kInvalid);
    EXPECT_EQ(camera.actual(), actual);
    ASSERT_EQ(camera.start(), kOk);
    EXPECT_EQ(camera.start(), kInUse);

    const auto shots = camera.take(3);
    for (std::size_t i = 1; i < shots.size(); ++i) {
      EXPECT_EQ(std::tie(shots[i].shape.width, shots[i].shape.height, shots[i].shape.format),
                std::tie(shape.width, shape.height, kNv12));
      EXPECT_TRUE(shots[i].pixels != shots[i - 1].pixels);
      const double steps = 1.0 * (shots[i].pts_us - shots[i - 1].pts_us) / step_us;  // A busy machine drops frames.
      // The gap between frames must be a whole number of steps, and at least one. A gap of 66,666
      // us at 33,333 is 2.0 steps and passes, 50,000 is 1.5 and fails, and a repeated time is 0,
      // which the floor of 1 turns into a failure.
      EXPECT_NEAR(steps, std::max(1.0, std::round(steps)), 0.01);
    }
    EXPECT_EQ(camera.close(), kOk);
    camera.take(0);
  }
}

TEST_F(Camera, FallsBackToTheDefaultFacingAndKeepsItsOptionsWhileOpen) {
  // The value 2 is refused as a facing, while asking for the back is accepted although the pattern
  // source turns out to face front. Only the actual facing, readable once the camera is open,
  // tells the caller which one it got.
  const QavraVideoAppleAvfoundationVinOptions back = {QAVRA_VIDEO_CAMERA_FACING_BACK}, sideways = {2};
  std::int32_t facing = -1;
  EXPECT_EQ(qavra_video_apple_avfoundation_vin_set_options(camera.get(), &sideways), kInvalid);
  EXPECT_EQ(qavra_video_apple_avfoundation_vin_set_options(camera.get(), &back), kOk);
  EXPECT_EQ(qavra_video_apple_avfoundation_vin_get_actual_facing(camera.get(), &facing), QAVRA_ERROR_NOT_OPEN);
  ASSERT_EQ(camera.open(), kOk);
  EXPECT_EQ(qavra_video_apple_avfoundation_vin_set_options(camera.get(), &back), kInUse);
  EXPECT_EQ(qavra_video_apple_avfoundation_vin_get_actual_facing(camera.get(), &facing), kOk);
  EXPECT_EQ(facing, QAVRA_VIDEO_CAMERA_FACING_FRONT);

  using platform::CameraPosition;
  // The camera without a position comes first, so a choice that simply took the first entry would
  // fail both checks.
  const platform::CameraInfo several[] = {{"usb"}, {"back", CameraPosition::kBack}, {"front", CameraPosition::kFront}};
  EXPECT_EQ(video::select_camera(several, QAVRA_VIDEO_CAMERA_FACING_BACK)->id, "back");
  EXPECT_EQ(video::select_camera(several, QAVRA_VIDEO_CAMERA_FACING_FRONT)->id, "front");
}

TEST_F(Camera, OnlyOneRunsAndRefusalsInItsCallbackChangeNothing) {
  // Each of these calls would have to wait for, or pull down, the callback that is making it, so
  // they are refused instead. Destroy returns no error; that it did nothing shows in the later
  // take and stop, which still work on the same camera.
  camera.in_callback = [&] {
    EXPECT_EQ(camera.stop(), kInUse);
    EXPECT_EQ(camera.close(), kInUse);
    EXPECT_EQ(camera.start(), kInUse);
    qavra_video_vin_destroy(camera.get());
  };
  RecordingCamera other;
  ASSERT_EQ(camera.open(), kOk);
  // Two cameras may be open at once. The limit applies to running: the second start is refused
  // until the first camera has stopped, and succeeds afterwards without a new open.
  ASSERT_EQ(other.open(), kOk);
  ASSERT_EQ(camera.start(), kOk);
  camera.take(3);
  EXPECT_EQ(other.start(), kInUse);
  EXPECT_EQ(camera.stop(), kOk);
  // Stopping an open camera that is already stopped succeeds, unlike stopping one that was never
  // opened.
  EXPECT_EQ(camera.stop(), kOk);
  ASSERT_EQ(other.start(), kOk);
  other.take(1);
}

TEST_F(Camera, StopAndCloseBothWaitForTheCallback) {
  const LogCapture log;
  // Atomic because the callback changes them while the test's own threads read them.
  std::atomic<int> entered = 0, left = 0;
  camera.in_callback = [&] {
    ++entered;
    // These waits keep the callback inside until both calls have begun and the stop has reached
    // its wait. Without them the callback could return first, and the test would pass without any
    // call having waited.
    EXPECT_TRUE(log.wait_for("[apple_vin_stop] step=wait_callback"));
    EXPECT_TRUE(log.wait_for("[vin_close] start") && log.wait_for("[vin_stop] start"));
    EXPECT_EQ(camera.start(), kInUse) << "must not wait for the stop that is waiting for it";
    ++left;
  };
  ASSERT_EQ(camera.open(), kOk);
  ASSERT_EQ(camera.start(), kOk);
  ASSERT_TRUE(wait_until([&] { return entered > 0; }));
  run_on_threads(2, [&](int thread) {
    // Either thread may win. If the close finishes first, the stop finds the camera closed and
    // reports that, so both results are right; what may not vary is that the callback has left by
    // the time either call returns.
    EXPECT_THAT(thread == 0 ? camera.stop() : camera.close(), testing::AnyOf(kOk, QAVRA_ERROR_NOT_OPEN));
    EXPECT_EQ(left, 1);
  });
  EXPECT_EQ(entered, 1);
}

TEST_F(Camera, TellsAForbiddenDeviceFromAMissingOne) {
  const TempDir directory;
  const std::string node = directory / "video0";
  const ScopedEnv chosen("QAVRA_CAMERA", node);
  EXPECT_EQ(camera.open(), QAVRA_ERROR_VIDEO_INPUT_OPEN_FAILED);
  put_file(node, "not a camera");
  // A missing node and an ordinary file give the same error; only a refusal by the file's
  // permissions gets one of its own.
  EXPECT_EQ(camera.open(), QAVRA_ERROR_VIDEO_INPUT_OPEN_FAILED);

  std::filesystem::permissions(node, std::filesystem::perms::none);
  constexpr uid_t kNobody = 65534;
  // setfsuid changes the user for file access alone, and on Linux only for the calling thread, so
  // the open has to take place on this one. It returns the previous id, which is put back below so
  // that later tests on this thread are unaffected.
  const uid_t user = setfsuid(kNobody);  // Root could open it anyway.
  EXPECT_EQ(camera.open(), QAVRA_ERROR_PERMISSION_DENIED);
  setfsuid(user);
}

// Size and rate are weighed together: 1920 by 1080 at 30 takes the 1920 by 1000 format at 29.97,
// reported as 30, over the exact size at 5. A rate of 45 lies midway between 30 and 60 and goes to
// the lower, 50 goes to 60, and a format that lists no rates counts as 15.
TEST(CameraFormat, TheClosestIsChosen) {
  std::vector<platform::CameraFormat> formats = {
      {640, 480, {{1, 30}}},  {1280, 720, {{10, 10}}}, {1280, 720, {{5, 5}, {30, 30}, {60, 60}}},
      {1920, 1080, {{5, 5}}}, {1920, 1080, {{5, 5}}},  {1920, 1000, {{29.97, 29.97}}},
      {100, 100, {}}};
  const struct {
    QavraVideoIoConfig request;
    std::size_t format;
    std::uint32_t fps;
  } cases[] = {{{640, 480, 20}, 0, 30},  {{640, 480, 15}, 0, 15},   {{600, 500, 90}, 0, 30},
               {{1280, 720, 12}, 1, 10}, {{1280, 720, 45}, 2, 30},  {{1280, 720, 50}, 2, 60},
               {{1920, 1080, 5}, 3, 5},  {{1920, 1080, 30}, 5, 30}, {{90, 90, 30}, 6, 15}};
  // The encoding serves as a tag holding the index. Formats 3 and 4 are otherwise equal, so it
  // also shows that the first of two equals is chosen.
  for (std::size_t i = 0; i < formats.size(); ++i) formats[i].encoding = i;
  for (const auto& [request, format, fps] : cases) {
    const auto choice = video::select_format(formats, request);
    EXPECT_EQ(choice->format.encoding, format) << request.width << "@" << request.fps;
    EXPECT_EQ(choice->fps(), fps) << request.width << "@" << request.fps;
  }
}

TEST(CaptureStats, ReportsEachFiveSecondsOfFramesThatHaveATime) {
  video::CaptureStats stats;
  // Going back from 9010 to 1000 starts the window again, and the time 0 is passed over. At 5999
  // the window spans 4999 ms, just too little for a report.
  for (const std::uint64_t pts_ms : {9000, 9010, 1000, 0, 2000, 2000, 2500, 5999})
    EXPECT_FALSE(stats.update_capture_stats_locked(pts_ms * 1000));
  const auto window = stats.update_capture_stats_locked(6'500'000);
  ASSERT_TRUE(window);
  // The window runs from 1000 to 6500 ms, hence 5,500,000 us. The largest step is 2500 to 5999 and
  // the smallest 2000 to 2500, as the repeated 2000 does not count as a step of zero. The total
  // carries on across the restart.
  EXPECT_EQ(std::tie(window->frames, window->elapsed_us, window->smallest_step_us, window->largest_step_us,
                     window->total_frames),
            std::make_tuple(5u, 5'500'000u, 500'000u, 3'499'000u, 8u));
  // The next window starts from the frame that closed the last one: 11,500,000 less 6,500,000 is
  // exactly five seconds, which is enough, and the old smallest step is forgotten.
  EXPECT_EQ(stats.update_capture_stats_locked(11'500'000).value().smallest_step_us, 5'000'000u);
}

TEST(CameraFrames, EveryEncodingBecomesNv12) {
  constexpr std::uint32_t kWidth = 426, kHeight = 240;
  const std::string nv12 = scene({kWidth, kHeight, kNv12}, 1).at(0);
  const auto sent_as = [&](const Command& arguments) {
    return Clip({kMjpeg, kWidth, kHeight, 1, 1, arguments}).units[0];
  };
  const struct {
    v4l2_pix_format format;
    std::string bytes;
  } cases[] = {
      {{kWidth, kHeight, V4L2_PIX_FMT_NV12, V4L2_FIELD_NONE, kWidth}, nv12},
      {{kWidth, kHeight, V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE, 2 * kWidth},
       sent_as({"-c:v", "rawvideo", "-pix_fmt", "yuyv422"})},
      {{kWidth, kHeight, V4L2_PIX_FMT_MJPEG}, sent_as({"-pix_fmt", "yuvj422p"})},
  };
  for (const auto& [format, bytes] : cases) {
    platform::CameraFrameConverter converter(format);
    std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
    // A raw frame has a known size, so one missing byte must be noticed. The MJPEG row leaves
    // bytesperline at 0 and is cut to 50 bytes instead, since a JPEG decoder may well accept a
    // picture that lacks only its last byte. The full buffer then goes to the same converter,
    // which must not have been upset by the refusal.
    EXPECT_FALSE(converter.convert(std::span(buffer).first(format.bytesperline ? buffer.size() - 1 : 50)));

    const std::optional<platform::Picture> picture = converter.convert(buffer);
    ASSERT_TRUE(picture);
    const QavraVideoPixelFrame frame = {kWidth,
                                        kHeight,
                                        kNv12,
                                        0,
                                        2,
                                        {picture->planes[0], picture->planes[1]},
                                        {1u * picture->strides[0], 1u * picture->strides[1]}};
    EXPECT_GE(psnr(packed(frame), nv12), 32) << format.pixelformat;
  }
}

}  // namespace
}  // namespace qavra::test
