/*
 * Runs the public vout API and the internal output units against the callback, CoreVideo and
 * headless vouts. CallingVout sends both vouts that call the application through one replaceable
 * hook, so the same tests cover state, re-entry, closing and threads for each. The headless tests
 * read back the summary and raw files, and the last tests check frames with a wrong layout and who
 * holds a payload after each result. A vout must be opened before it takes a pixel frame, and can
 * be opened again after a close.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "support/files.h"
#include "support/log_capture.h"
#include "video/fixtures.h"
#include "video/output_unit.h"

namespace qavra::test {
namespace {

constexpr QavraError kNotOpen = QAVRA_ERROR_NOT_OPEN;
constexpr QavraError kInUse = QAVRA_ERROR_IN_USE;

/// Both vouts that call the application, which must behave alike around that call.
class CallingVout : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (GetParam() == std::string("CoreVideo")) {
      // Captures nothing, so the lambda converts to a plain function pointer, and the fixture
      // comes back through the user data. The hook is looked up at each call, so a test may set it
      // after SetUp.
      const auto on_buffer = [](const QavraVideoPixelBuffer*, void* self) {
        static_cast<CallingVout*>(self)->in_callback();
        return 0;
      };
      vout = make_core_video_vout({QAVRA_VIDEO_APPLE_VOUT_TARGET_PIXEL_BUFFER, on_buffer, this});
      return;
    }
    const QavraVideoVoutCallbacks callbacks = {
        .on_frame = [](QavraVideoVout*, const QavraVideoPixelFrame*,
                       void* self) { static_cast<CallingVout*>(self)->in_callback(); },
        .user_data = this};
    QavraVideoVout* created = nullptr;
    ASSERT_EQ(qavra_video_vout_create_callback(&callbacks, &created), kOk);
    vout.reset(created);
  }

  std::function<void()> in_callback = [] {};
  const Picture picture{{16, 16}};
  Vout vout;
};

INSTANTIATE_TEST_SUITE_P(, CallingVout, testing::Values("Callback", "CoreVideo"),
                         [](const auto& test) { return test.param; });

TEST_P(CallingVout, WorksOnlyWhileOpen) {
  for (const QavraVideoIoConfig config :
       {QavraVideoIoConfig{0, 48, 30}, {64, 48, 0}, {64, 48, 30, 4}, {64, 48, 30, -1}}) {
    EXPECT_EQ(qavra_video_vout_open(vout.get(), &config), kInvalid);
  }
  int calls = 0;
  in_callback = [&] { ++calls; };
  for (int round = 0; round < 2; ++round) {
    QavraVideoIoConfig actual{};
    EXPECT_EQ(qavra_video_vout_get_actual_config(vout.get(), &actual), kNotOpen);
    EXPECT_EQ(qavra_video_vout_flush(vout.get()), kNotOpen);
    EXPECT_EQ(render(vout, picture), kNotOpen);
    EXPECT_EQ(qavra_video_vout_close(vout.get()), kOk);

    ASSERT_EQ(open(vout), kOk);
    // Both refuse a second open, each with its own error, and the width of 64 read back below
    // shows that the first configuration stays.
    EXPECT_EQ(open(vout, 32, 32), GetParam() == std::string("CoreVideo") ? kInvalid : kInUse);
    EXPECT_EQ(qavra_video_vout_get_actual_config(vout.get(), &actual), kOk);
    EXPECT_EQ(std::tie(actual.width, actual.pixel_format), std::make_tuple(64u, kI420));
    QavraVideoPixelFrame incomplete = picture.frame();
    incomplete.plane_count = 4;
    EXPECT_EQ(qavra_video_vout_render_frame(vout.get(), &incomplete), kInvalid);
    EXPECT_EQ(render(vout, picture), kOk);
    EXPECT_EQ(qavra_video_vout_flush(vout.get()), kOk);
    EXPECT_EQ(qavra_video_vout_close(vout.get()), kOk);
  }
  // One per round: the refused and the not-open renders never reached the callback.
  EXPECT_EQ(calls, 2);
}

TEST_P(CallingVout, SurvivesACloseOrDestroyFromItsCallback) {
  const LogCapture log;
  int calls = 0;
  in_callback = [&] {
    // Only the first call renders again, or the callback would recurse without end. The nested
    // render runs the callback through as call 2 before call 1 goes on, and the second outer
    // render is call 3, so three destroys are turned down.
    if (++calls == 1) {
      EXPECT_EQ(render(vout, picture), kOk);
    }
    EXPECT_EQ(qavra_video_vout_close(vout.get()), kInUse);
    qavra_video_vout_destroy(vout.get());
  };
  ASSERT_EQ(open(vout), kOk);
  EXPECT_EQ(render(vout, picture), kOk);
  EXPECT_EQ(render(vout, picture), kOk);
  EXPECT_EQ(log.count("[vout_destroy] rejected reason=backend_destroy_deferred"), 3);
  // The destroys from the callback left the vout alive and its owner still holds it; this one,
  // made outside the callback, goes through.
  vout.reset();
  EXPECT_EQ(log.count("[vout_destroy] done"), 1);
}

TEST_P(CallingVout, CloseWaitsForTheCallbackAndTurnsOtherRendersAway) {
  std::atomic<bool> entered = false, may_leave = false, left = false;
  in_callback = [&] {
    entered = true;
    EXPECT_TRUE(wait_until([&] { return may_leave.load(); }));
    left = true;
  };
  ASSERT_EQ(open(vout), kOk);
  auto first = std::async(std::launch::async, [&] { return render(vout, picture); });
  // The first render must be inside its callback before the others start, or the close could win
  // and leave nothing to wait for.
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  auto second = std::async(std::launch::async, [&] { return render(vout, picture); });
  // `left` is read after the close has returned, so it is true only if the close waited for the
  // callback.
  auto closed_after_callback =
      std::async(std::launch::async, [&] { return qavra_video_vout_close(vout.get()) == kOk && left; });

  // Has to come before may_leave is set: the second render returns while the first is still in the
  // callback, so it was the close that turned it away.
  EXPECT_EQ(second.get(), kNotOpen);
  may_leave = true;
  EXPECT_EQ(first.get(), kOk);
  EXPECT_TRUE(closed_after_callback.get());
}

TEST_P(CallingVout, RendersTakeTurnsWhileOthersOpenAndClose) {
  std::atomic<int> inside = 0, calls = 0;
  in_callback = [&] {
    EXPECT_EQ(++inside, 1);
    std::this_thread::yield();
    --inside;
    ++calls;
  };
  run_on_threads(4, [&](int thread) {
    // Goes on past 300 rounds until 100 callbacks have run, in case the closes win too many of the
    // races.
    for (int round = 0; round < 300 || calls < 100; ++round) {
      if (thread == 0) {
        EXPECT_EQ(qavra_video_vout_close(vout.get()), kOk);
        std::this_thread::yield();
      } else {
        // The result is ignored, as another thread may have opened the vout already, and a close
        // may still come before the render.
        open(vout);
        ASSERT_THAT(render(vout, picture), testing::AnyOf(kOk, kNotOpen));
      }
    }
  });
}

TEST(PixelBufferVout, HandsOverBgraAtTheOpenedSize) {
  PixelBufferVout output;
  ASSERT_EQ(open(output.vout, 1, 1), kOk);
  // The callback receives 1e 14 0a 28 and on_buffer swaps it back, so equality checks the channel
  // order and the alpha.
  EXPECT_EQ(render(output.vout, Picture::from_packed({1, 1, kRgba}, "\x0a\x14\x1e\x28")), kOk);
  EXPECT_EQ(output.rgba, "\x0a\x14\x1e\x28");

  ASSERT_EQ(qavra_video_vout_close(output.vout.get()), kOk);
  ASSERT_EQ(open(output.vout, 426, 240), kOk);
  EXPECT_EQ(render(output.vout, Picture::quadrants({641, 360, kNv12})), kOk);
  // Scaling and the halved chroma of NV12 blur the quadrant edges, so the pictures are compared by
  // closeness and not byte for byte.
  EXPECT_GE(psnr(output.rgba, Picture::quadrants({426, 240, kRgba}).packed()), 28);

  output.result = -1;
  EXPECT_EQ(render(output.vout, Picture({16, 16})), QAVRA_ERROR_VIDEO_OUTPUT_RENDER_FAILED);
}

Vout make_headless_vout(const std::string& summary_path, const std::string& raw_path) {
  const QavraVideoHeadlessCaptureOptions options = {summary_path.c_str(), raw_path.c_str()};
  QavraVideoVout* vout = nullptr;
  EXPECT_EQ(qavra_video_vout_create_headless_capture(&options, &vout), kOk);
  return Vout(vout);
}

TEST(CoreVideoVout, RefusesOptionsThatItCannotTake) {
  const QavraVideoAppleCoreVideoVoutOptions window{}, no_callback{.target = QAVRA_VIDEO_APPLE_VOUT_TARGET_PIXEL_BUFFER};
  // An unknown target is accepted here and at the open; the render below is what fails.
  const Vout vout = make_core_video_vout({.target = 7});
  EXPECT_EQ(qavra_video_apple_core_video_vout_set_options(make_headless_vout("a", "b").get(), &window), kInvalid);
  EXPECT_EQ(qavra_video_apple_core_video_vout_set_options(vout.get(), &no_callback), kInvalid);
  // A size that no buffer can hold fails the open and leaves the vout closed, so the next open
  // works.
  EXPECT_EQ(open(vout, UINT32_MAX, UINT32_MAX), QAVRA_ERROR_RESOURCE_EXHAUSTED);
  ASSERT_EQ(open(vout), kOk);
  EXPECT_EQ(qavra_video_apple_core_video_vout_set_options(vout.get(), &window), kInvalid);
  EXPECT_EQ(render(vout, Picture({16, 16})), QAVRA_ERROR_VIDEO_OUTPUT_RENDER_FAILED) << "an unknown target";
}

TEST(HeadlessVout, KeepsTheFirstFrameAndDescribesTheLatest) {
  const TempDir directory;
  // The folders are left for the vout to make, and the quote, backslash and newline must be
  // escaped in the JSON.
  const std::string summary = directory / "a/b/summary.json", raw = directory / "c/\"odd\\name\n.yuv";
  const Vout vout = make_headless_vout(summary, raw);
  const Picture first = Picture::quadrants({8, 4});
  EXPECT_EQ(render(vout, first), kNotOpen);
  ASSERT_EQ(open(vout), kOk);
  EXPECT_EQ(render(vout, first), kOk);
  EXPECT_EQ(open(vout), kInUse);
  EXPECT_EQ(render(vout, Picture({8, 4, kRgba})), kOk);
  // Two bytes of padding make both strides 8. The last row has none, so luma takes 3 * 8 + 6 = 30
  // bytes and chroma 8 + 6 = 14.
  EXPECT_EQ(render(vout, Picture({6, 4, kNv12}, 2), -7), kOk);

  EXPECT_EQ(read_file(raw), first.packed());
  EXPECT_THAT(read_file(summary), testing::StartsWith(R"({
  "width": 6,
  "height": 4,
  "pixel_format": "nv12",
  "pts_us": -7,
  "frame_count": 3,
  "plane_count": 2,
  "strides": [8, 8],
  "plane_bytes": [30, 14],
  "raw_path": ")"));
  // A real JSON parser undoes the escapes, and end='' adds no newline to the path that is
  // compared.
  const char* const print_path = "import json, sys; print(json.load(open(sys.argv[1]))['raw_path'], end='')";
  EXPECT_EQ(output_of({QAVRA_PYTHON, "-c", print_path, summary}), raw);

  ASSERT_EQ(qavra_video_vout_close(vout.get()), kOk);
  ASSERT_EQ(open(vout), kOk);
  // Opening again removes the old summary, and the next frame starts the raw file and the count
  // afresh.
  EXPECT_FALSE(std::filesystem::exists(summary));
  EXPECT_EQ(render(vout, Picture({1, 1, kRgba}, 0, 'x')), kOk);
  EXPECT_EQ(read_file(raw), "xxxx");
  EXPECT_THAT(read_file(summary), testing::HasSubstr("\"frame_count\": 1,"));
}

TEST(HeadlessVout, ReportsFilesThatCannotBeWrittenAndTriesAgain) {
  constexpr QavraError kCannotWrite = QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE;
  const TempDir directory;
  const Picture picture({8, 4});
  const Vout blocked = make_headless_vout("/dev/null/summary.json", directory / "raw");
  EXPECT_EQ(open(blocked), kCannotWrite);
  EXPECT_EQ(render(blocked, picture), kNotOpen);

  // /dev/full can be opened but fails writes for lack of space, so the error shows up only at the
  // render.
  std::filesystem::create_symlink("/dev/full", directory / "full");
  const Vout full = make_headless_vout(directory / "summary.json", directory / "full");
  ASSERT_EQ(open(full), kOk);
  EXPECT_EQ(render(full, picture), kCannotWrite);
  std::filesystem::remove(directory / "full");
  // The failed frame does not count as the first one kept, so this one is written to the raw file.
  EXPECT_EQ(render(full, picture), kOk);
  EXPECT_EQ(read_file(directory / "full"), picture.packed());
}

TEST(HeadlessVout, ReplacesOnlyARegularFileOrALinkAtTheSummaryPath) {
  constexpr QavraError kCannotWrite = QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE;
  const TempDir directory;
  const Picture picture({8, 4});
  for (const std::filesystem::path& summary : make_entries_that_are_not_files(directory.path())) {
    if (std::filesystem::is_symlink(summary)) continue;
    const std::string before = identity_of(summary);
    EXPECT_EQ(open(make_headless_vout(summary, directory / "raw")), kCannotWrite) << summary;
    EXPECT_EQ(identity_of(summary), before) << summary;
  }

  // A link is replaced by a summary of the vout's own, at the open and at each frame; where it led stays as it was.
  const std::vector<std::filesystem::path> links = make_links_of_each_kind(directory.path());
  const std::string led_to = what_links_lead_to(directory.path());
  for (const std::filesystem::path& summary : links) {
    const Vout vout = make_headless_vout(summary, directory / "raw");
    ASSERT_EQ(open(vout), kOk) << summary;
    // Made under another name and renamed over the path, because create_symlink fails if something
    // is there already. Staying in the same directory keeps the meaning of the relative target.
    std::filesystem::create_symlink("target/file", summary.string() + "-planted");
    std::filesystem::rename(summary.string() + "-planted", summary);
    EXPECT_EQ(render(vout, picture), kOk) << summary;
    EXPECT_THAT(read_file(summary), testing::HasSubstr("\"frame_count\": 1,")) << summary;
    EXPECT_FALSE(std::filesystem::is_symlink(summary)) << summary;
  }
  EXPECT_EQ(what_links_lead_to(directory.path()), led_to);

  // What appears at the path while the vout is open is not replaced either, and the next frame tries again.
  const std::string summary = directory / "summary.json";
  const Vout vout = make_headless_vout(summary, directory / "raw");
  ASSERT_EQ(open(vout), kOk);
  // mkfifo fails on an existing name, so this also shows that the open leaves the path empty.
  ASSERT_EQ(mkfifo(summary.c_str(), 0666), 0);
  const std::string pipe = identity_of(summary);
  EXPECT_EQ(render(vout, picture), kCannotWrite);
  EXPECT_EQ(identity_of(summary), pipe);
  std::filesystem::remove(summary);
  EXPECT_EQ(render(vout, picture), kOk);
  // The frame whose summary could not be written counts too.
  EXPECT_THAT(read_file(summary), testing::HasSubstr("\"frame_count\": 2,"));
}

TEST(EveryVout, RefusesAFrameWhosePlanesAreSmallerThanItsSizeSays) {
  const TempDir directory;
  int calls = 0;
  const QavraVideoVoutCallbacks callbacks = {
      .on_frame = [](QavraVideoVout*, const QavraVideoPixelFrame*, void* count) { ++*static_cast<int*>(count); },
      .user_data = &calls};
  QavraVideoVout* callback = nullptr;
  ASSERT_EQ(qavra_video_vout_create_callback(&callbacks, &callback), kOk);
  PixelBufferVout pixel_buffer;
  const std::string summary = directory / "summary.json";
  const Vout vouts[] = {Vout(callback), make_headless_vout(summary, directory / "raw")};

  const Picture small({320, 180});
  QavraVideoPixelFrame huge = small.frame();
  huge.width = huge.height = 65535;
  QavraVideoPixelFrame taller = small.frame();
  // Luma now needs 181 * 320 = 57920 bytes, but the plane was made for 57600.
  ++taller.height;
  QavraVideoPixelFrame without_chroma = small.frame();
  without_chroma.plane_count = 1;
  QavraVideoPixelFrame short_stride = small.frame();
  --short_stride.strides[0];
  for (const Vout* vout : {&vouts[0], &vouts[1], static_cast<const Vout*>(&pixel_buffer.vout)}) {
    ASSERT_EQ(open(*vout, 320, 180), kOk);
    for (const QavraVideoPixelFrame& frame : {huge, taller, without_chroma, short_stride}) {
      EXPECT_EQ(qavra_video_vout_render_frame(vout->get(), &frame), kInvalid) << frame.width << "x" << frame.height;
    }
    EXPECT_EQ(render(*vout, small), kOk);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(read_file(summary), testing::HasSubstr("\"width\": 320,"));
}

TEST(OutputUnit, IsConsumedExactlyOnce) {
  using Kind = QavraVideoOutputUnitKind;
  struct Payload : QavraVideoOutputPayload {
    QavraError result = kOk;
    int calls = 0;
  };
  const auto consume = [](QavraVideoVout*, QavraVideoOutputPayload* payload) {
    ++static_cast<Payload*>(payload)->calls;
    return static_cast<Payload*>(payload)->result;
  };
  const QavraVideoOutputPayloadOps ops = {consume, consume}, no_ops = {};
  const Vout vout = make_core_video_vout();

  // In turn a kind that differs from the unit's, no operations, and empty ones. A refused unit
  // keeps its payload, so it is still the caller's to deal with.
  for (Payload malformed :
       {Payload{{Kind::kAppleCvPixelBuffer, &ops}}, {{Kind::kPixelFrame, nullptr}}, {{Kind::kPixelFrame, &no_ops}}}) {
    QavraVideoOutputUnit unit = {.kind = Kind::kPixelFrame, .payload = &malformed};
    EXPECT_EQ(video::qavra_video_vout_render_output(vout.get(), &unit), kInvalid);
    EXPECT_EQ(video::qavra_video_vout_discard_output(nullptr, &unit), kInvalid);
    EXPECT_EQ(unit.payload, &malformed);
  }

  Payload payload{{Kind::kPixelFrame, &ops}, QAVRA_ERROR_VIDEO_OUTPUT_TARGET_UNAVAILABLE};
  QavraVideoOutputUnit unit = {.kind = Kind::kPixelFrame, .payload = &payload};
  EXPECT_EQ(video::qavra_video_vout_render_output(nullptr, &unit), kInvalid);
  // With an unavailable target the unit keeps its payload, so the caller can still discard it.
  EXPECT_EQ(video::qavra_video_vout_render_output(vout.get(), &unit), payload.result);
  EXPECT_EQ(unit.payload, &payload);
  // A discard empties the unit even when the payload reports an error, so a second one finds
  // nothing.
  EXPECT_EQ(video::qavra_video_vout_discard_output(nullptr, &unit), payload.result);
  EXPECT_EQ(video::qavra_video_vout_discard_output(nullptr, &unit), kInvalid);

  unit.payload = &payload;
  payload.result = QAVRA_ERROR_VIDEO_OUTPUT_RENDER_FAILED;
  // Unlike the unavailable target, a failed render uses up the payload.
  EXPECT_EQ(video::qavra_video_vout_render_output(vout.get(), &unit), payload.result);
  EXPECT_EQ(unit.payload, nullptr);
  // A render, a discard and this last render; the calls with a null vout or an empty unit ran
  // nothing.
  EXPECT_EQ(payload.calls, 3);

  // A unit meant for a vout that the application has destroyed is discarded, and the vout is not read.
  QavraVideoVout* const destroyed = make_core_video_vout().get();
  unit.payload = &payload;
  EXPECT_EQ(video::qavra_video_vout_render_output(destroyed, &unit), QAVRA_ERROR_ALREADY_DESTROYED);
  EXPECT_EQ(unit.payload, nullptr);
  EXPECT_EQ(payload.calls, 4);
}

}  // namespace
}  // namespace qavra::test
