// The V4L2 code against the kernel's virtual camera, which shows colour bars. scripts/test-camera runs this.
#include "platform/video/camera.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "video/fixtures.h"

namespace qavra::test {
namespace {

// Samples the middle of each of eight equal bars on the bottom row: at a width of 640, x is 40 for
// the first and 600 for the last.
void expect_colour_bars(const QavraVideoPixelFrame& frame) {
  constexpr int kOn = 191;
  constexpr Rgb kBars[] = {{kOn, kOn, kOn}, {kOn, kOn, 0}, {0, kOn, kOn}, {0, kOn, 0},
                           {kOn, 0, kOn},   {kOn, 0, 0},   {0, 0, kOn},   {0, 0, 0}};
  for (std::uint32_t bar = 0; bar < std::size(kBars); ++bar) {
    EXPECT_THAT(colour_at(frame, (2 * bar + 1) * frame.width / 16, frame.height - 1), IsColour(kBars[bar]));
  }
}

TEST(Vivid, IsDiscoveredAndCapturesAfterEachStart) {
  RecordingCamera camera;
  // The second request is not met exactly: the camera settles on another mode, and actual()
  // reports that one.
  for (const auto& [request, actual] :
       {std::pair{QavraVideoIoConfig{640, 360, 30}, "640x360@30"}, {{300, 200, 11}, "320x180@10"}}) {
    ASSERT_EQ(camera.open(request), kOk);
    EXPECT_EQ(camera.actual(), actual);
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(camera.start(), kOk);
      const auto shots = camera.take(5);
      ASSERT_EQ(camera.stop(), kOk);
      // Drops frames that came between the take and the stop, so that the next round does not
      // begin with old ones.
      camera.take(0);
      EXPECT_THAT(actual, testing::StartsWith(std::to_string(shots.back().shape.width)));
      expect_colour_bars(Picture::from_packed(shots.back().shape, shots.back().pixels).frame());
      for (std::size_t i = 1; i < shots.size(); ++i) EXPECT_GT(shots[i].pts_us, shots[i - 1].pts_us);
    }
    ASSERT_EQ(camera.close(), kOk);
  }
}

TEST(Vivid, ConvertsYuyvAndKeepsOthersOutWhileItRuns) {
  const auto device = platform::Camera::open({"/dev/video0"});
  ASSERT_TRUE(device);
  const auto formats = device->formats();
  const auto yuyv = std::ranges::find(formats, MKTAG('Y', 'U', 'Y', 'V'), &platform::CameraFormat::encoding);
  ASSERT_NE(yuyv, formats.end());
  device->configure(*yuyv, 1.0 / 15);

  std::atomic<int> frames = 0;
  // The device is set to YUYV, but the callback gets the picture as two NV12 planes.
  ASSERT_TRUE(device->start([&](const platform::Picture& picture, std::int64_t) {
    expect_colour_bars({yuyv->width,
                        yuyv->height,
                        kNv12,
                        0,
                        2,
                        {picture.planes[0], picture.planes[1]},
                        {1u * picture.strides[0], 1u * picture.strides[1]}});
    ++frames;
  }));
  EXPECT_TRUE(wait_until([&] { return frames > 2; }));

  const ScopedEnv chosen("QAVRA_CAMERA", "/dev/video0");
  RecordingCamera other;
  // Opening works while the device is taken; only the start needs it, so the same handle can start
  // once the holder stops.
  ASSERT_EQ(other.open(), kOk);
  EXPECT_EQ(other.start(), QAVRA_ERROR_VIDEO_INPUT_OPEN_FAILED);
  device->stop();
  ASSERT_EQ(other.start(), kOk);
  other.take(1);
}

// Last, as it takes the device away.
TEST(Vivid, CanBeClosedAfterItIsUnplugged) {
  const LogCapture log;
  RecordingCamera camera;
  ASSERT_EQ(camera.open(), kOk);
  ASSERT_EQ(camera.start(), kOk);
  camera.take(1);
  // Unbinding the driver through sysfs removes the camera while it is streaming.
  put_file("/sys/bus/platform/drivers/vivid/unbind", "vivid.0");
  // Waits until the capture has noticed the loss, so that the close meets a capture that has
  // already failed.
  EXPECT_TRUE(log.wait_for("[v4l2_capture] failed"));
  EXPECT_EQ(camera.close(), kOk);
  // The close still succeeds, but a new open finds the device gone.
  EXPECT_EQ(camera.open(), QAVRA_ERROR_VIDEO_INPUT_OPEN_FAILED);
}

}  // namespace
}  // namespace qavra::test
