/*
 * Serves a moving test pattern as a camera without redrawing it for each frame. Starting draws one
 * sheet of twice the frame's height and launches a thread, which waits for each frame's due time
 * and hands out a window on the sheet. The pictures point into that sheet, so they hold good only
 * until the next start or the camera's end. Stopping sets a flag under the mutex, wakes the thread
 * and joins it.
 */
#include "platform/video/pattern_camera.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/thread.h"

namespace qavra::platform {
namespace {

struct Yuv {
  std::uint8_t y, u, v;
};

/// White, yellow, cyan, green, magenta, red, blue and black at 75 %, in BT.601.
constexpr Yuv kBars[] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                         {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
constexpr int kRowsPerFrame = 4;  // Even, as one chroma row serves two.

/// The pattern repeats after one frame's height. Drawn twice, it holds every frame, so that none costs anything.
ffmpeg::Frame draw_pattern(int width, int height) {
  ffmpeg::Frame sheet = allocate_frame({width, 2 * height, AV_PIX_FMT_NV12});
  if (!sheet) return nullptr;
  for (int y = 0; y < sheet->height; ++y) {
    std::uint8_t* const luma = sheet->data[0] + y * sheet->linesize[0];
    std::uint8_t* const chroma = sheet->data[1] + y / 2 * sheet->linesize[1];
    for (int x = 0; x < width; x += 2) {
      // Two columns shift the pattern by one row, which gives the slant. At a height of 240 each
      // bar is 30 rows deep: x = 20 and y = 25 give 35 * 8 / 240 = 1, yellow. Wrapping at the
      // height makes rows y and y + height equal.
      const Yuv& bar = kBars[(x / 2 + y) % height * std::size(kBars) / height];
      luma[x] = luma[x + 1] = bar.y;
      chroma[x] = bar.u;
      chroma[x + 1] = bar.v;
    }
  }
  return sheet;
}

Picture frame_of(const AVFrame& sheet, std::int64_t index) {
  Picture picture = view_of(sheet);
  picture.shape.height /= 2;
  // Stays below the height, so the window ends within the sheet. At a height of 240, frame 59
  // starts at row 236 and frame 60 at row 0, which looks the same as row 240.
  const std::int64_t top = index * kRowsPerFrame % picture.shape.height;
  picture.planes[0] += top * picture.strides[0];
  picture.planes[1] += top / 2 * picture.strides[1];
  return picture;
}

class PatternCamera final : public Camera {
 public:
  ~PatternCamera() override { stop(); }

  std::vector<CameraFormat> formats() const override {
    constexpr FrameRateRange kUpTo30{1, 30};
    constexpr FrameRateRange k60{60, 60};
    return {{320, 240, {kUpTo30}},
            {640, 360, {kUpTo30}},
            {640, 480, {kUpTo30}},
            {1280, 720, {kUpTo30, k60}},
            {1920, 1080, {kUpTo30}}};
  }

  std::optional<CameraFormat> active_format() const override { return format_; }

  void configure(const CameraFormat& format, double frame_duration_s) override {
    format_ = format;
    frame_duration_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frame_duration_s));
  }

  bool start(FrameHandler on_frame) override {
    sheet_ = draw_pattern(static_cast<int>(format_.width), static_cast<int>(format_.height));
    if (!sheet_) return false;
    stopping_ = false;
    thread_ = start_thread(kCameraThreadName, [this, on_frame = std::move(on_frame)] { run(on_frame); });
    return true;
  }

  void stop() override {
    // Makes a second stop, or one before any start, do nothing. The frame handler must not call
    // stop, as a thread cannot join itself.
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_requested_.notify_all();
    thread_.join();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run(const FrameHandler& on_frame) {
    const Clock::time_point origin = Clock::now();
    for (std::int64_t index = 1; wait_until(origin + index * frame_duration_); ++index) {
      // Skips the frames that a slow handler has missed. At 100 ms a frame, if the handler of
      // frame 3 returns at 650 ms, index goes from 4 to 6 and the picture is stamped 600 ms.
      index = std::max<std::int64_t>(index, (Clock::now() - origin) / frame_duration_);
      const auto due = (origin + index * frame_duration_).time_since_epoch();
      on_frame(frame_of(*sheet_, index), std::chrono::duration_cast<std::chrono::microseconds>(due).count());
    }
  }

  /// False if the camera is stopped first.
  bool wait_until(Clock::time_point time) {
    std::unique_lock lock(mutex_);
    return !stop_requested_.wait_until(lock, time, [this] { return stopping_; });
  }

  // With the duration below, this lets start work without configure: 320x240 at one frame a
  // second.
  CameraFormat format_ = formats().front();
  Clock::duration frame_duration_ = std::chrono::seconds(1);
  ffmpeg::Frame sheet_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;  // Guarded by mutex_ while the thread runs.
};

}  // namespace

std::unique_ptr<Camera> make_pattern_camera() { return std::make_unique<PatternCamera>(); }

}  // namespace qavra::platform
