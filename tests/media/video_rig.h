/// A video downlink and the devices around it, as the tests of both directions use them.
#pragma once

#include "media/audio_rig.h"
#include "support/scoped_env.h"
#include "video/device.h"
#include "video/fixtures.h"

namespace qavra::test {

using Hook = std::function<void(const std::string&)>;

// Sizes are compared as text, so 320 by 240 reads "320x240" in both directions' tests.
inline std::string size_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

/// A vout that keeps what it is shown.
class Screen {
 public:
  enum Kind { kSoftwareOnly, kTakesNativePictures };

  struct Shown {
    std::string size;
    std::string pixels;  // I420, or RGBA on a screen that takes native pictures.
    int64_t pts_us;
    std::chrono::steady_clock::time_point at{};
  };

  // Either kind hands `this` to the vout as user data, so a screen has to stay at one address
  // while its vout lives.
  explicit Screen(Kind kind = kSoftwareOnly) {
    if (kind == kTakesNativePictures) {
      vout = make_core_video_vout({QAVRA_VIDEO_APPLE_VOUT_TARGET_PIXEL_BUFFER, on_buffer, this});
      return;
    }
    const QavraVideoVoutCallbacks callbacks{.on_frame = on_frame, .user_data = this};
    QavraVideoVout* created = nullptr;
    EXPECT_EQ(qavra_video_vout_create_callback(&callbacks, &created), kOk);
    vout.reset(created);
  }

  std::vector<Shown> shown() const {
    const std::lock_guard lock(mutex_);
    return shown_;
  }
  size_t count() const {
    const std::lock_guard lock(mutex_);
    return shown_.size();
  }
  // Asks for at least that many, since more pictures can arrive between two looks.
  [[nodiscard]] bool wait_for(size_t pictures) const {
    return wait_until([&] { return count() >= pictures; });
  }
  bool is_open() const { return video::is_open(*vout); }

 private:
  static void on_frame(QavraVideoVout*, const QavraVideoPixelFrame* frame, void* user_data) {
    static_cast<Screen*>(user_data)->add({size_text(frame->width, frame->height), packed(*frame), frame->pts_us});
  }

  // Uses a converter without a vout behind it, only to get the RGBA bytes. The picture gets no
  // timestamp here, so `pts_us` is 0 for every native picture.
  static int on_buffer(const QavraVideoPixelBuffer* bgra, void* user_data) {
    PixelBufferVout converter{.vout = nullptr};
    PixelBufferVout::on_buffer(bgra, &converter);
    static_cast<Screen*>(user_data)->add({size_text(bgra->width, bgra->height), converter.rgba});
    return 0;
  }

  void add(Shown picture) {
    picture.at = std::chrono::steady_clock::now();
    {
      const std::lock_guard lock(mutex_);
      shown_.push_back(std::move(picture));
    }
    // Called after the lock is released, so that a hook may call `count()` or `shown()`, which
    // take the same mutex.
    on_event("picture");
  }

  mutable std::mutex mutex_;
  std::vector<Shown> shown_;

 public:
  // Does nothing by default, so `add` can call it unchecked. No lock guards it: set it before
  // pictures flow.
  Hook on_event = [](const std::string&) {};
  Vout vout;  // Last, so that its callback is over before the rest goes.
};

/// A video downlink whose states and sizes are recorded. Screens must be declared before it.
class VideoDownlink {
 public:
  // The observer is in place before any start, so `states` holds the first state too.
  explicit VideoDownlink(QavraVideoDecoderPreference preference = QAVRA_VIDEO_DECODER_PREFERENCE_AUTO) {
    EXPECT_EQ(qavra_media_downlink_video_create(&handle), kOk);
    const QavraMediaDownlinkVideoOptions options{preference};
    EXPECT_EQ(qavra_media_downlink_video_set_options(handle, &options), kOk);
    EXPECT_EQ(qavra_media_downlink_video_set_observer(handle, &kObserver, this), kOk);
  }
  ~VideoDownlink() { qavra_media_downlink_video_release(handle); }

  void show_on(QavraVideoVout* vout) { EXPECT_EQ(qavra_media_downlink_video_set_vout(handle, vout), kOk); }
  void start(QavraVideoVout* vout) {
    show_on(vout);
    EXPECT_EQ(qavra_media_downlink_video_start(handle), kOk);
  }
  void stop() { EXPECT_EQ(qavra_media_downlink_video_stop(handle), kOk); }

  QavraError submit(const QavraVideoEncodedFrame& frame) {
    return qavra_media_downlink_video_submit_frame(handle, &frame);
  }

  /// Submits frames `from` to `to` of a clip as the network does, without their size.
  void play(const Clip& clip, int64_t start_pts_us = 0, size_t from = 0, size_t to = SIZE_MAX) {
    // `to` is cut to the clip's length, so the default plays to the end. `from` does not shift the
    // timestamps: a frame at 400'000 with a start of 1'000'000 goes out at 1'400'000. The first
    // refused frame ends the play.
    for (size_t index = from; index < std::min(to, clip.units.size()); ++index) {
      QavraVideoEncodedFrame frame = clip.frame(index);
      frame.width = frame.height = 0;
      frame.pts_us += start_pts_us;
      ASSERT_EQ(submit(frame), kOk);
    }
  }

  int64_t pts_us() const { return read<int64_t>(qavra_media_downlink_video_get_current_pts); }
  // Needs an exact match, so expect a value at which the clock rests, not one that it merely
  // passes.
  [[nodiscard]] bool wait_for_pts(int64_t expected_us) const {
    return wait_until([&] { return pts_us() == expected_us; });
  }
  auto metrics() const {
    return read<QavraMediaDownlinkVideoMetricsSnapshot>(qavra_media_downlink_video_get_metrics_snapshot);
  }
  auto debug() const {
    return read<QavraMediaDownlinkVideoDebugSnapshot>(qavra_media_downlink_video_get_debug_snapshot);
  }

  /// The states but for "buffering", which a busy machine can cause at any time.
  std::vector<std::string> verdicts() const {
    std::vector<std::string> all = states.all();
    std::erase(all, "buffering");
    // Runs after "buffering" is gone, so that the states on either side of it meet: rendering,
    // buffering, rendering, stopped becomes rendering, stopped.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }

  Events states;
  Events sizes;
  /// Hears each state after `states` has, and "size" for each size.
  Hook on_event = [](const std::string&) {};
  QavraMediaDownlinkVideo* handle = nullptr;

 private:
  template <typename Value>
  Value read(QavraError (*get)(QavraMediaDownlinkVideo*, Value*)) const {
    // Starts zeroed, so a failed read yields zeros along with the test failure.
    Value value{};
    EXPECT_EQ(get(handle, &value), kOk);
    return value;
  }

  static void on_state(QavraMediaDownlinkVideo*, QavraMediaDownlinkState state, QavraError error, void* user_data) {
    // Indexed by the numeric value of the state, so the order must follow the enum. The text for
    // `error` is built each time but used only for the last state.
    const std::string names[] = {"stopped", "rendering", "buffering", failed_with(error)};
    static_cast<VideoDownlink*>(user_data)->states.add(names[state]);
    static_cast<VideoDownlink*>(user_data)->on_event(names[state]);
  }

  static void on_size(QavraMediaDownlinkVideo*, uint32_t width, uint32_t height, void* user_data) {
    static_cast<VideoDownlink*>(user_data)->sizes.add(size_text(width, height));
    static_cast<VideoDownlink*>(user_data)->on_event("size");
  }

  // Static, so it outlives every handle that was given its address.
  static constexpr QavraMediaDownlinkVideoObserver kObserver{on_state, on_size};
};

}  // namespace qavra::test
