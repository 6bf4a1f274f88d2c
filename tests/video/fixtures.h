/// Owners and small fixtures that the video tests share.
#pragma once

#include <gmock/gmock.h>
#include <qavra/qavra.h>

#include <functional>
#include <mutex>

#include "support/clips.h"
#include "support/wait.h"
#include "video/handles.h"

namespace qavra::test {

using Vin = Owned<QavraVideoVin, qavra_video_vin_destroy>;
using Vout = Owned<QavraVideoVout, qavra_video_vout_destroy>;

constexpr QavraError kOk = QAVRA_ERROR_OK;
constexpr QavraError kInvalid = QAVRA_ERROR_INVALID_ARGUMENT;

MATCHER_P(IsColour, expected, "is near " + testing::PrintToString(expected)) { return arg.is_near(expected); }

// The checks are EXPECTs because ASSERT cannot be used in a function that returns a value, so a
// failed step is recorded and the handle is returned all the same.
inline Vout make_core_video_vout(const QavraVideoAppleCoreVideoVoutOptions& options = {}) {
  QavraVideoVout* vout = nullptr;
  EXPECT_EQ(qavra_video_apple_create_core_video_vout(&vout), kOk);
  EXPECT_EQ(qavra_video_apple_core_video_vout_set_options(vout, &options), kOk);
  return Vout(vout);
}

inline QavraError open(const Vout& vout, std::uint32_t width = 64, std::uint32_t height = 48) {
  const QavraVideoIoConfig config = {width, height, 30};
  return qavra_video_vout_open(vout.get(), &config);
}

inline QavraError render(const Vout& vout, const Picture& picture, std::int64_t pts_us = 0) {
  const QavraVideoPixelFrame frame = picture.frame(pts_us);
  return qavra_video_vout_render_frame(vout.get(), &frame);
}

/// A CoreVideo vout that needs no display, and keeps the last picture that it handed over as packed RGBA.
struct PixelBufferVout {
  // Labels the BGRA buffer as kRgba so that packed() can drop the row padding, then exchanges
  // bytes 0 and 2 of each pixel to make the label true: 1e 14 0a 28 becomes 0a 14 1e 28.
  static int on_buffer(const QavraVideoPixelBuffer* bgra, void* user_data) {
    auto& self = *static_cast<PixelBufferVout*>(user_data);
    self.rgba =
        packed({bgra->width, bgra->height, kRgba, 0, 1, {const_cast<std::uint8_t*>(bgra->data)}, {bgra->stride}});
    for (std::size_t at = 0; at < self.rgba.size(); at += 4) std::swap(self.rgba[at], self.rgba[at + 2]);
    return self.result;
  }

  std::string rgba;
  // What on_buffer returns to the vout; -1 makes the render that called it fail.
  int result = 0;
  // Declared last, so the vout is destroyed before the string that on_buffer writes. It is given
  // `this`, so the object must stay at one address.
  Vout vout = make_core_video_vout(
      {.target = QAVRA_VIDEO_APPLE_VOUT_TARGET_PIXEL_BUFFER, .callback = on_buffer, .user_data = this});
};

/// A camera that keeps the frames it delivers.
class RecordingCamera {
 public:
  struct Shot {
    PictureShape shape;
    std::int64_t pts_us;
    std::string pixels;
  };

  RecordingCamera() {
    QavraVideoVin* vin = nullptr;
    EXPECT_EQ(qavra_video_apple_create_avfoundation_vin(&vin), kOk);
    vin_.reset(vin);
  }

  QavraVideoVin* get() const { return vin_.get(); }
  QavraError open(const QavraVideoIoConfig& config = {320, 240, 30}) {
    return qavra_video_vin_open(get(), &config, on_frame, this);
  }
  QavraError start() { return qavra_video_vin_start(get()); }
  QavraError stop() { return qavra_video_vin_stop(get()); }
  QavraError close() { return qavra_video_vin_close(get()); }

  /// "640x360@30"
  std::string actual() const {
    QavraVideoIoConfig config{};
    EXPECT_EQ(qavra_video_vin_get_actual_config(get(), &config), kOk);
    EXPECT_EQ(config.pixel_format, kNv12);
    return std::to_string(config.width) + "x" + std::to_string(config.height) + "@" + std::to_string(config.fps);
  }

  /// The frames since the last call, once there are `count` of them or the time has run out.
  std::vector<Shot> take(std::size_t count) {
    // The lock is released between polls so that on_frame can add shots. On a timeout the test
    // fails but whatever has arrived is still returned, while take(0) need not wait and just
    // empties the list.
    EXPECT_TRUE(wait_until([&] {
      const std::lock_guard lock(mutex_);
      return shots_.size() >= count;
    }));
    const std::lock_guard lock(mutex_);
    return std::exchange(shots_, {});
  }

  /// Runs in the frame callback. Set it before the start.
  std::function<void()> in_callback = [] {};

 private:
  static void on_frame(QavraVideoVin*, const QavraVideoPixelFrame* frame, void* user_data) {
    auto& self = *static_cast<RecordingCamera*>(user_data);
    // Runs outside the lock, so a hook that blocks does not keep take() from the list.
    self.in_callback();
    const std::lock_guard lock(self.mutex_);
    // The shot holds its own packed pixels, so it stays usable after the callback has returned.
    self.shots_.push_back({{frame->width, frame->height, frame->pixel_format}, frame->pts_us, packed(*frame)});
  }

  std::mutex mutex_;
  std::vector<Shot> shots_;
  // Declared last and so destroyed first, while the mutex and the list that on_frame uses still
  // exist.
  Vin vin_;
};

}  // namespace qavra::test
