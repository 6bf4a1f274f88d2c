/*
 * Drives the video uplink through its C interface, once with a camera that draws a pattern and
 * once with frames that the test has encoded itself. Each encoded frame reaches the sink of
 * `VideoUplink`, which passes it to an optional downlink, records it and then calls a hook;
 * pictures for the preview go to a `Screen` or a window. Many tests hold up or end the stream from
 * inside these hooks to bring about a particular timing. Cameras, screens and downlinks are
 * declared before the uplink that uses them, so that the uplink is destroyed first.
 */
#include <atomic>
#include <future>

#include "media/video_rig.h"
#include "support/log_capture.h"
#include "support/x_server.h"

namespace qavra::test {
namespace {

using testing::ElementsAre;

Vin make_camera() {
  QavraVideoVin* vin = nullptr;
  EXPECT_EQ(qavra_video_apple_create_avfoundation_vin(&vin), kOk);
  return Vin(vin);
}

/// An uplink whose frames, states and sizes are recorded. Devices must be declared before it.
class VideoUplink {
 public:
  struct Sent {
    std::string bytes;
    int64_t pts_us;
    bool key_frame;
  };

  // Without a camera the uplink takes frames from `submit` instead. The setters' results are not
  // checked here; options that cannot work show up as the error of `start()`.
  explicit VideoUplink(QavraVideoVin* camera = nullptr, QavraMediaUplinkVideoOptions options = {kH264, 320, 240, 30}) {
    EXPECT_EQ(qavra_media_uplink_video_create(&handle), kOk);
    if (camera) qavra_media_uplink_video_set_vin(handle, camera);
    qavra_media_uplink_video_set_options(handle, &options);
    qavra_media_uplink_video_set_observer(handle, &kObserver, this);
    qavra_media_uplink_video_set_sink(handle, &kSink, this);
  }
  ~VideoUplink() { qavra_media_uplink_video_destroy(handle); }

  QavraError start() { return qavra_media_uplink_video_start(handle); }
  QavraError stop() { return qavra_media_uplink_video_stop(handle); }
  QavraError preview_on(const Vout& vout) { return qavra_media_uplink_video_set_preview_vout(handle, vout.get()); }

  // The defaults make a valid 64x48 frame. A `width` of 0 stands for a frame that does not know
  // its size.
  QavraError submit(std::string_view bytes, int64_t pts_us, QavraMediaCodec codec = kH264, uint32_t width = 64) {
    QavraVideoEncodedFrame frame = encoded_frame(codec, bytes, pts_us);
    frame.width = width;
    frame.height = 48;
    return qavra_media_uplink_video_submit_encoded_frame(handle, &frame);
  }

  std::vector<Sent> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  [[nodiscard]] bool wait_for(size_t frames) const {
    return wait_until([&] { return sent().size() >= frames; });
  }

  Events states;
  Events sizes;
  /// Hears each state after `states` has, "size" for each size and "frame" for each frame.
  Hook on_event = [](const std::string&) {};
  // Read by the sink without a lock, so set it before the start.
  VideoDownlink* receiver = nullptr;
  QavraMediaUplinkVideo* handle = nullptr;

 private:
  static void on_frame(QavraMediaUplinkVideo*, const QavraVideoEncodedFrame* frame, void* user_data) {
    auto& self = *static_cast<VideoUplink*>(user_data);
    // Forwarded before it is recorded, so once `wait_for` has seen a frame, the receiver has been
    // offered it.
    if (self.receiver) self.receiver->submit(*frame);
    {
      // Held only for the push: hooks call `sent()`, which takes this mutex again.
      const std::lock_guard lock(self.mutex_);
      self.sent_.push_back({{frame->data, frame->data + frame->size}, frame->pts_us, frame->key_frame});
    }
    self.on_event("frame");
  }

  static void on_state(QavraMediaUplinkVideo*, QavraMediaUplinkState state, QavraError error, void* user_data) {
    // Indexed by the state's numeric value. The third has no name here, so if it were reported, an
    // empty string would upset the lists that the tests expect.
    const std::string names[] = {"initial", "running", "", "stopped", failed_with(error)};
    static_cast<VideoUplink*>(user_data)->states.add(names[state]);
    static_cast<VideoUplink*>(user_data)->on_event(names[state]);
  }

  static void on_size(QavraMediaUplinkVideo*, uint32_t width, uint32_t height, void* user_data) {
    static_cast<VideoUplink*>(user_data)->sizes.add(size_text(width, height));
    static_cast<VideoUplink*>(user_data)->on_event("size");
  }

  static constexpr QavraMediaUplinkVideoSink kSink{on_frame};
  static constexpr QavraMediaUplinkVideoObserver kObserver{on_state, on_size};

  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

class CameraUplink : public testing::Test {
 protected:
  // Declared before the camera, so the variable is set when the camera is created and is restored
  // only after the camera is gone.
  const ScopedEnv pattern_{"QAVRA_CAMERA", "pattern"};
  Vin camera_ = make_camera();
};

TEST_F(CameraUplink, ReachesAWindowThroughADownlinkLookingLikeItsPreview) {
  // First, so that it outlives the windows opened on it.
  XServer server;
  const auto window_at = [](int x, const char* title) {
    return make_core_video_vout({.window_title = title, .has_frame = 1, .x = x, .width = 320, .height = 240});
  };
  // The windows are 320 wide and start at 0 and 400, so neither covers the other when the pixels
  // are read.
  const Vout preview = window_at(0, "preview"), remote = window_at(400, "remote");
  VideoDownlink downlink(QAVRA_VIDEO_DECODER_PREFERENCE_SOFTWARE);
  // Started before the uplink, so that it does not miss the first frame, without which H.264
  // cannot be decoded.
  downlink.start(remote.get());
  VideoUplink uplink(camera_.get());
  uplink.receiver = &downlink;
  ASSERT_EQ(uplink.preview_on(preview), kOk);
  ASSERT_EQ(uplink.start(), kOk);
  ASSERT_TRUE(downlink.states.wait_for("rendering"));

  const std::vector<XWindow> windows = server.windows();
  ASSERT_EQ(windows.size(), 2u);
  // One snapshot serves both checks. First the same window must come to differ from it (a low
  // PSNR), which proves motion; then the other window must come to resemble it (a high PSNR),
  // which proves that both show the same pattern. Waiting is needed because the two are not in
  // step.
  const std::string earlier = server.pixels(windows[1]);
  EXPECT_TRUE(wait_until([&] { return psnr(server.pixels(windows[1]), earlier) < 15; })) << "the picture moves";
  EXPECT_TRUE(wait_until([&] { return psnr(server.pixels(windows[0]), earlier) > 25; })) << "the pattern comes round";

  ASSERT_EQ(uplink.stop(), kOk);
  downlink.stop();
  EXPECT_TRUE(wait_until([&] { return server.windows().empty(); }));
  EXPECT_THAT(uplink.states.all(), ElementsAre("running", "stopped"));
}

TEST_F(CameraUplink, EncodesWhatTheCameraDeliversAndMakesAKeyFrameOnRequest) {
  for (const QavraMediaCodec codec : {kH264, kMjpeg}) {
    Screen preview;
    // The camera is asked for 300x230 but delivers 320x240, and the checks below expect the
    // delivered size in the stream and in the reported sizes.
    VideoUplink uplink(camera_.get(), {codec, 300, 230, 30});
    EXPECT_EQ(qavra_media_uplink_video_request_key_frame(uplink.handle), QAVRA_ERROR_NOT_STARTED);
    uplink.on_event = [&](const std::string& event) {
      // Runs in the sink as the third frame, index 2, is recorded, so the very next frame, index
      // 3, has to be the key frame.
      if (event == "frame" && uplink.sent().size() == 3) qavra_media_uplink_video_request_key_frame(uplink.handle);
    };
    uplink.preview_on(preview.vout);
    ASSERT_EQ(uplink.start(), kOk);
    // An uplink with a camera refuses frames that are already encoded.
    EXPECT_EQ(uplink.submit("frame", 0, codec), kInvalid);
    ASSERT_TRUE(uplink.wait_for(5));
    uplink.stop();

    const auto sent = uplink.sent();
    std::vector<std::string> units;
    for (const auto& frame : sent) units.push_back(frame.bytes);
    const std::vector<std::string> decoded = decode_with_ffmpeg(codec, units, {320, 240, kNv12});
    ASSERT_EQ(decoded.size(), sent.size());
    // The preview and the encoder must get the same pictures. Any match will do, since the two
    // need not count pictures alike; the PSNR allows for the loss in encoding.
    EXPECT_TRUE(std::ranges::any_of(preview.shown(), [&](auto& shown) { return psnr(shown.pixels, decoded[4]) > 30; }));
    EXPECT_EQ(sent[0].pts_us, 0);
    // At 30 frames a second the fifth frame is due at 4 x 33'333 = 133'333 µs. Skipped pictures
    // could only make it later.
    EXPECT_GT(sent[4].pts_us, 130'000);
    // Every MJPEG frame is a key frame. For H.264 the third must not be one, or the key frame
    // after it would prove nothing about the request.
    EXPECT_EQ(sent[2].key_frame, codec == kMjpeg);
    EXPECT_TRUE(sent[3].key_frame);
    EXPECT_THAT(uplink.sizes.all(), testing::Each("320x240"));
  }
}

TEST_F(CameraUplink, KeepsTheTwelveNewestPicturesForASlowWorker) {
  std::promise<void> caught_up;
  Screen preview;
  VideoUplink uplink(camera_.get(), {kMjpeg, 320, 240, 30});
  // Holds the worker on its first frame until the preview has shown thirty pictures, so that the
  // rest pile up behind it.
  uplink.on_event = [&](const std::string& event) {
    if (event == "frame" && uplink.sent().size() == 1) std::ignore = preview.wait_for(30);
  };
  // Holds the thirtieth picture, index 29, in the preview until the worker has caught up, so that
  // it cannot push out another. The future is shared because a `std::function` needs a copyable
  // lambda.
  preview.on_event = [&, done = caught_up.get_future().share()](const std::string&) {
    if (preview.count() == 30) done.wait();
  };
  uplink.preview_on(preview.vout);
  ASSERT_EQ(uplink.start(), kOk);
  // Not an ASSERT: returning here would destroy the uplink while the preview's hook still waits
  // for `caught_up`.
  EXPECT_TRUE(uplink.wait_for(13));
  caught_up.set_value();
  uplink.stop();
  const auto shown = preview.shown();
  const auto sent = uplink.sent();
  // The worker's first frame is followed by the twelve kept ones, `sent` 1 to 12, which are the
  // pictures 17 to 28. Spans are compared rather than timestamps, because the preview and the
  // stream need not count from the same zero.
  EXPECT_EQ(sent.at(12).pts_us - sent.at(1).pts_us, shown.at(28).pts_us - shown.at(17).pts_us);
  // Had nothing been dropped, the second frame would be stamped about 33'333 µs.
  EXPECT_GT(sent.at(1).pts_us, 100'000);
}

TEST_F(CameraUplink, AFailedStartUndoesEverythingAndReportsAllButTheEncodersFailure) {
  Screen taken;
  // Opened by the test itself, so an uplink that tries to open it as its preview finds it in use.
  ASSERT_EQ(open(taken.vout), kOk);
  const auto expect_failure = [&](const QavraMediaUplinkVideoOptions& options, QavraError error, bool reported) {
    VideoUplink uplink(camera_.get(), options);
    uplink.preview_on(taken.vout);
    const LogCapture log;
    EXPECT_EQ(uplink.start(), error);
    EXPECT_FALSE(log.contains("[uplink_video_stop]"));
    EXPECT_EQ(log.contains("[qavra_error_emit]"), !log.contains("failed step=vin_open"));
    // A stop after a failed start must add no state, which the next check would show.
    uplink.stop();
    // The flag serves as the vector's length: one entry if the failure is reported, none if not.
    EXPECT_EQ(uplink.states.all(), std::vector<std::string>(reported, failed_with(error)));
    // The uplink did not open this screen, so undoing its start must not close it.
    EXPECT_TRUE(taken.is_open());
  };
  expect_failure({kH264, 320, 240, 0}, QAVRA_ERROR_NOT_CONFIGURED, false);
  expect_failure({kH265, 320, 240, 30}, QAVRA_ERROR_VIDEO_ENCODER_CODEC_UNSUPPORTED, false);
  expect_failure({kH264, 320, 240, 30}, QAVRA_ERROR_IN_USE, true);
  // The last failure came from the preview, so a camera opened on the way must have been closed
  // again.
  EXPECT_FALSE(video::is_open(*camera_));

  VideoUplink first(camera_.get());
  ASSERT_EQ(first.start(), kOk);
  EXPECT_EQ(first.start(), kInvalid);
  expect_failure({kH264, 320, 240, 30}, kInvalid, true);
  EXPECT_TRUE(video::is_open(*camera_)) << "it is the first one's";

  const Vin second_camera = make_camera();
  Screen preview;
  VideoUplink second(second_camera.get());
  second.preview_on(preview.vout);
  // This uplink has a camera object and a free preview of its own, yet it is refused while the
  // first one runs. Neither device may be left open.
  EXPECT_EQ(second.start(), QAVRA_ERROR_IN_USE);
  EXPECT_FALSE(video::is_open(*second_camera) || preview.is_open());
}

TEST_F(CameraUplink, SwapsPreviewsWhileRunningAndStopsTheCameraThatItOpened) {
  Vin replacement = make_camera();
  Screen kept, taken;
  VideoUplink uplink(camera_.get());
  ASSERT_EQ(uplink.start(), kOk);
  for (int turn = 0; turn < 4; ++turn) {
    Screen brief;
    // Longer than the 33 ms between pictures, so that the swap below is likely to meet a picture
    // still being shown.
    brief.on_event = [](const std::string&) { std::this_thread::sleep_for(40ms); };
    ASSERT_EQ(uplink.preview_on(brief.vout), kOk);
    ASSERT_TRUE(brief.wait_for(1));
    // Even turns remove the preview and odd ones replace it by `kept`, so the loop ends at turn 3
    // with `kept` attached.
    ASSERT_EQ(turn % 2 ? uplink.preview_on(kept.vout) : qavra_media_uplink_video_clear_preview_vout(uplink.handle),
              kOk);
    // Must hold as soon as the call returns, since `brief` is destroyed at the end of this turn.
    EXPECT_FALSE(brief.is_open());
  }
  ASSERT_EQ(open(taken.vout), kOk);
  EXPECT_EQ(uplink.preview_on(taken.vout), QAVRA_ERROR_IN_USE);
  // The refused swap must leave the earlier preview attached and running.
  EXPECT_TRUE(kept.wait_for(kept.count() + 1));

  // Set while running, this takes effect at the next start. The stop must close the camera that
  // was opened, not the one that is now set.
  qavra_media_uplink_video_set_vin(uplink.handle, replacement.get());
  uplink.stop();
  EXPECT_FALSE(video::is_open(*camera_) || kept.is_open());
  const size_t before = uplink.sent().size();
  ASSERT_EQ(uplink.start(), kOk);
  ASSERT_TRUE(uplink.wait_for(before + 1));
  EXPECT_TRUE(video::is_open(*replacement));
  EXPECT_GT(uplink.sent().back().pts_us, 0) << "the timeline outlasts a stop";
  EXPECT_THAT(uplink.states.all(), ElementsAre("running", "stopped", "running"));
}

TEST_F(CameraUplink, ReportsAPreviewThatFailsAndRunsOn) {
  Screen preview;
  VideoUplink uplink(camera_.get());
  uplink.preview_on(preview.vout);
  ASSERT_EQ(uplink.start(), kOk);
  // Closes the vout behind the uplink's back, so that showing the next picture fails.
  ASSERT_EQ(qavra_video_vout_close(preview.vout.get()), kOk);
  EXPECT_TRUE(uplink.states.wait_for(failed_with(QAVRA_ERROR_NOT_OPEN)));

  ASSERT_EQ(qavra_media_uplink_video_clear_preview_vout(uplink.handle), kOk);
  // One frame may already have been under way; the second shows that the camera still delivers.
  EXPECT_TRUE(uplink.wait_for(uplink.sent().size() + 2));
}

TEST_F(CameraUplink, MayBeEndedFromAnyOfItsCallbacksAndTheDevicesDestroyedRightAway) {
  for (const std::string event : {"running", "size", "frame", "picture"}) {
    for (const std::string action : {"clear_preview", "stop", "destroy"}) {
      SCOPED_TRACE(action + " on " + event);
      // Both hooks share these by reference, so the action runs once, at the first matching event,
      // on whichever thread that comes.
      std::atomic<bool> begun = false, ended = false;
      Vin camera = make_camera();
      Screen preview;
      VideoUplink uplink(camera.get(), {kMjpeg, 320, 240, 30});
      // A copy, because the "destroy" action clears `uplink.handle`, possibly while the start
      // below is still running.
      QavraMediaUplinkVideo* const handle = uplink.handle;
      preview.on_event = uplink.on_event = [&](const std::string& heard) {
        if (heard != event || begun.exchange(true)) return;
        if (action == "clear_preview") qavra_media_uplink_video_clear_preview_vout(handle);
        if (action == "stop") qavra_media_uplink_video_stop(handle);
        // Left null, so that the destructor of `uplink` does not destroy the same handle again.
        if (action == "destroy") qavra_media_uplink_video_destroy(std::exchange(uplink.handle, nullptr));
        ended = true;
        // `ended` is already set, so the test goes on to destroy the devices while this callback
        // is still running.
        std::this_thread::sleep_for(10ms);
      };
      uplink.preview_on(preview.vout);
      ASSERT_EQ(qavra_media_uplink_video_start(handle), kOk);
      ASSERT_TRUE(wait_until([&] { return ended.load(); }));
      preview.vout.reset();
      // Clearing the preview leaves the uplink running, so it has to be stopped before its camera
      // goes.
      if (action == "clear_preview") uplink.stop();
      camera.reset();
      // Exactly one, whether the uplink was stopped or destroyed.
      EXPECT_THAT(uplink.states.all(), testing::Contains("stopped").Times(1));
    }
  }
}

TEST_F(CameraUplink, SurvivesStartsStopsAndPreviewsRacedFromSeveralThreads) {
  VideoUplink uplink(camera_.get(), {kMjpeg, 320, 240, 30});
  run_on_threads(4, [&](int role) {
    for (int turn = 0; turn < 20; ++turn) {
      Screen preview;
      // Thread 0 swaps previews while the other three start and stop. Results are ignored, because
      // a start that finds the uplink running is refused.
      role == 0 ? uplink.preview_on(preview.vout) : uplink.start();
      qavra_media_uplink_video_request_key_frame(uplink.handle);
      // Spreads the threads over 0 to 59 ms: thread 2 in turn 5 waits (35 + 26) % 60 = 1 ms.
      std::this_thread::sleep_for((turn * 7 + role * 13) % 60 * 1ms);
      role == 0 ? qavra_media_uplink_video_clear_preview_vout(uplink.handle) : uplink.stop();
      EXPECT_FALSE(preview.is_open());
    }
  });
  // Each starting thread ends with a stop, so the last of these calls is a stop, whatever the
  // order.
  EXPECT_FALSE(video::is_open(*camera_));
  EXPECT_THAT(uplink.states.all(), testing::Each(testing::AnyOf("running", "stopped")));
}

TEST_F(CameraUplink, LetsTheProcessExitInMidStream) {
  const auto stream_and_exit = [&] {
    Screen screen;
    VideoDownlink downlink;
    downlink.start(screen.vout.get());
    VideoUplink uplink(camera_.get());
    uplink.receiver = &downlink;
    uplink.start();
    // `std::exit` runs static destructors but not those of these locals, so the streams are still
    // live while the process ends. The code is 0 only if three pictures made it through.
    std::exit(screen.wait_for(3) ? 0 : 1);
  };
  EXPECT_EXIT(stream_and_exit(), testing::ExitedWithCode(0), "");
}

TEST(EncodedUplink, PassesOnMatchingFramesStampedByASharedSource) {
  QavraMediaPtsTimeline* created = nullptr;
  ASSERT_EQ(qavra_media_uplink_pts_source_create(&created), kOk);
  // Declared before the uplinks, so that it is destroyed after them.
  const Owned<QavraMediaPtsTimeline, qavra_media_uplink_pts_source_destroy> source(created);
  VideoUplink first, second(nullptr, {kH265});
  EXPECT_EQ(first.submit("early", 0), QAVRA_ERROR_NOT_STARTED);
  for (VideoUplink* const uplink : {&first, &second}) {
    qavra_media_uplink_video_set_pts_source(uplink->handle, created);
    ASSERT_EQ(uplink->start(), kOk);
  }
  EXPECT_EQ(qavra_media_uplink_video_request_key_frame(first.handle), QAVRA_ERROR_MEDIA_UPLINK_INPUT_MODE_MISMATCH);
  EXPECT_EQ(first.submit("other codec", 0, kH265), kInvalid);
  EXPECT_EQ(first.submit("no size", 0, kH264, 0), kInvalid);

  // The first accepted frame sets the shared zero: 5000 becomes 0, and 7000 on the other uplink
  // becomes 2000. Had a refused frame above, stamped 0, set it, "one" would keep 5000.
  ASSERT_EQ(first.submit("one", 5000), kOk);
  // Keeps the order certain: "one" has been stamped before "two" is submitted.
  ASSERT_TRUE(first.wait_for(1));
  ASSERT_EQ(second.submit("two", 7000, kH265), kOk);
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_THAT(first.sent(), ElementsAre(testing::FieldsAre("one", 0, testing::_)));
  EXPECT_THAT(second.sent(), ElementsAre(testing::FieldsAre("two", 2000, testing::_)));
  EXPECT_THAT(second.sizes.all(), ElementsAre("64x48"));
}

TEST(EncodedUplink, ClosesAPreviewThatItsSinkHasCleared) {
  Screen preview;
  VideoUplink uplink;
  uplink.on_event = [&](const std::string& event) {
    if (event == "frame") qavra_media_uplink_video_clear_preview_vout(uplink.handle);
  };
  ASSERT_EQ(uplink.start(), kOk);
  ASSERT_EQ(uplink.preview_on(preview.vout), kOk);
  ASSERT_EQ(uplink.submit("frame", 0), kOk);
  // Waited for, because the preview may be closed only after the sink's callback has returned.
  EXPECT_TRUE(wait_until([&] { return !preview.is_open(); }));
}

TEST(EncodedUplink, DropsItsOldestFramesBeyondTwentyFourOrOneMebibyte) {
  // Ten-byte frames meet the limit of 24 frames. Three of 300'000 bytes fit into 1'048'576 and a
  // fourth does not. A frame of 1'100'000 is over the limit by itself, yet the newest one is kept.
  for (const auto& [bytes, kept] : {std::pair<size_t, size_t>{10, 24}, {300'000, 3}, {1'100'000, 1}}) {
    std::promise<void> release;
    VideoUplink uplink;
    uplink.on_event = [released = release.get_future().share()](const std::string& event) {
      if (event == "frame") released.wait();
    };
    ASSERT_EQ(uplink.start(), kOk);
    uplink.submit("first", 0);
    // "first" has now left the queue and is held in the sink, so the thirty frames that follow
    // have the queue to themselves.
    EXPECT_TRUE(uplink.wait_for(1));
    // Each submit succeeds even when it pushes out an older frame.
    for (int64_t pts_us = 1; pts_us <= 30; ++pts_us) EXPECT_EQ(uplink.submit(std::string(bytes, 'x'), pts_us), kOk);
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return uplink.sent().back().pts_us == 30; }));
    EXPECT_EQ(uplink.sent().size(), 1 + kept);
    // The newest survive: with 24 kept, the frames 7 to 30 follow "first", and 31 - 24 = 7.
    EXPECT_EQ(uplink.sent()[1].pts_us, 31 - kept);
  }
}

}  // namespace
}  // namespace qavra::test
