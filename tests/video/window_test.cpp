/*
 * Exercises the video output against a real X server process, judging it by the window's title,
 * geometry and pixels as the server reports them. A test starts a server, makes an output, opens
 * it, renders test pictures and then asks the server what it shows. The server is declared before
 * the outputs, so it is destroyed after them. Where the window reacts on its own, the tests poll
 * with a wait instead of checking once.
 */
#include <atomic>

#include "support/x_server.h"
#include "video/apple/core_video_vout.h"
#include "video/fixtures.h"

namespace qavra::test {
namespace {

using Options = QavraVideoAppleCoreVideoVoutOptions;

// The origin stays at 30, 50, so that tests choose only the size; a zero height makes the frame
// count as not given, as the placement test expects.
Options frame_of(std::uint32_t width, std::uint32_t height) {
  return {.has_frame = 1, .x = 30, .y = 50, .width = width, .height = height};
}

// Corners run left to right, then top to bottom: corner 2 gives x = 0 and y = height - 1. Sampling
// the outermost pixels means that a border or an unfilled edge fails too.
bool shows_quadrants(const XServer& server, const XWindow& window) {
  for (int corner = 0; corner < 4; ++corner) {
    const Rgb shown = server.colour_at(window, corner % 2 * (window.width - 1), corner / 2 * (window.height - 1));
    if (!shown.is_near(kQuadrants[corner])) return false;
  }
  return true;
}

TEST(Window, IsPlacedAndTitledAsAsked) {
  XServer server;
  server.reserve_top_of_screen(25);
  constexpr const char* kDefaultTitle = "QaVRA AV Video Sample";
  const struct {
    Options options;
    std::uint32_t height;
    const char* title;
    // x, y, width and height, with y counted down from the top, whereas the frame in the options
    // counts up from the bottom: on a screen 900 high, y = 50 and height 70 become 900 - 50 - 70 =
    // 780. The left and right places are centred below the reserved strip: 353 + 219 / 2 = 462.5,
    // halfway between 25 and 900.
    std::array<int, 4> place;
  } cases[] = {
      {{}, 180, kDefaultTitle, {200, 340, 640, 360}},
      {{.window_title = ""}, 400, kDefaultTitle, {200, 0, 640, 800}},
      {{.window_title = "Café", .placement = QAVRA_VIDEO_APPLE_VOUT_PLACEMENT_LEFT}, 180, "Café", {319, 353, 389, 219}},
      {{.window_title = "\xff", .placement = QAVRA_VIDEO_APPLE_VOUT_PLACEMENT_RIGHT},
       180,
       kDefaultTitle,
       {732, 353, 389, 219}},
      {frame_of(100, 70), 180, kDefaultTitle, {30, 780, 100, 70}},
      {frame_of(100, 0), 180, kDefaultTitle, {200, 340, 640, 360}},
  };
  for (const auto& [options, height, title, place] : cases) {
    const Vout vout = make_core_video_vout(options);
    ASSERT_EQ(open(vout, 320, height), kOk);
    ASSERT_EQ(server.windows().size(), 1u);
    const XWindow window = server.windows()[0];
    EXPECT_EQ(window.title, title);
    EXPECT_EQ((std::array{window.x, window.y, window.width, window.height}), place);
    EXPECT_EQ(qavra_video_vout_close(vout.get()), kOk);
    EXPECT_TRUE(server.windows().empty());
  }
}

TEST(Window, ShowsEveryPixelWithAndWithoutSharedMemory) {
  constexpr PictureShape kShape = {854, 480, kRgba};
  const std::vector<std::string> pictures = scene(kShape, 2);
  // The second server runs with the shared memory extension turned off, so pictures must reach it
  // another way.
  for (const Command& arguments : {Command{}, Command{"-extension", "MIT-SHM"}}) {
    const XServer server(arguments);
    // The window is as large as the picture, so pixels can be compared one to one, without
    // scaling.
    const Vout vout = make_core_video_vout(frame_of(kShape.width, kShape.height));
    ASSERT_EQ(open(vout, kShape.width, kShape.height), kOk);
    const XWindow window = server.windows().at(0);
    for (const std::string& picture : pictures) {
      ASSERT_EQ(render(vout, Picture::from_packed(kShape, picture)), kOk);
      EXPECT_TRUE(server.pixels(window) == picture);
    }
    // The odd size makes the chroma planes round up, to 81 by 46 samples. These pictures are
    // converted and the second is scaled, so only the corners are compared, with a tolerance.
    for (const PictureShape shape : {PictureShape{854, 480, kI420}, {161, 91, kNv12}}) {
      ASSERT_EQ(render(vout, Picture::quadrants(shape)), kOk);
      EXPECT_TRUE(shows_quadrants(server, window));
    }
  }
}

TEST(Window, FillsItselfWithTheMiddleOfAPixelBuffer) {
  const XServer server;
  const Vout vout = make_core_video_vout(frame_of(300, 300));
  ASSERT_EQ(open(vout, 64, 64), kOk);
  const XWindow window = server.windows().at(0);

  // Three squares, of which only the middle one fits; a red mark shows where its first quarter ends.
  for (const bool wide : {true, false}) {
    // Scaled by 3 to fill the window, the long side becomes 900 pixels, of which the middle 300
    // show. Red covers 100 to 124 in the buffer and so 0 to 74 in the window; 72 and 78 lie on
    // either side of that edge, and any green means a wrong crop.
    const std::uint32_t width = wide ? 300 : 100, height = wide ? 100 : 300;
    std::vector<std::uint32_t> bgra;
    for (std::uint32_t i = 0; i < width * height; ++i) {
      const std::uint32_t along = wide ? i % width : i / width;
      bgra.push_back(along < 100 || along >= 200 ? 0xff00ff00 : along < 125 ? 0xffff0000 : 0xff0000ff);
    }
    QavraVideoPixelBuffer buffer = {width, height, 4 * width, reinterpret_cast<const std::uint8_t*>(bgra.data())};
    ASSERT_EQ(video::qavra_video_apple_core_video_vout_render_pixel_buffer(vout.get(), &buffer), kOk);
    for (const int along : {2, 72, 78, 297}) {
      for (const int across : {0, 299}) {
        EXPECT_THAT(server.colour_at(window, wide ? along : across, wide ? across : along),
                    IsColour(along < 75 ? Rgb{255, 0, 0} : Rgb{0, 0, 255}))
            << wide << " " << along;
      }
    }
    // One byte less than a row of pixels needs, for example 1199 for a width of 300, must be
    // refused.
    --buffer.stride;
    EXPECT_EQ(video::qavra_video_apple_core_video_vout_render_pixel_buffer(vout.get(), &buffer),
              QAVRA_ERROR_VIDEO_OUTPUT_RENDER_FAILED);
  }
}

TEST(Window, AnswersTheWindowManagerByItself) {
  XServer server;
  const Vout vout = make_core_video_vout();
  const Picture picture = Picture::quadrants({64, 48});
  ASSERT_EQ(open(vout), kOk);
  ASSERT_EQ(render(vout, picture), kOk);

  // Nothing is rendered between these steps, so the output has to redraw its last picture itself.
  server.hide_and_show(server.windows().at(0));
  EXPECT_TRUE(wait_until([&] { return shows_quadrants(server, server.windows().at(0)); }));
  server.resize(server.windows().at(0), 400, 200);
  EXPECT_TRUE(wait_until([&] { return shows_quadrants(server, server.windows().at(0)); }));

  server.press_close_button(server.windows().at(0));
  EXPECT_TRUE(wait_until([&] { return server.windows().empty(); }));
  // Closing the window by its button doesn't close the output: rendering and flushing still
  // succeed.
  EXPECT_EQ(render(vout, picture), kOk);
  EXPECT_EQ(qavra_video_vout_flush(vout.get()), kOk);
}

TEST(Window, SeveralOpenRenderAndCloseAtOnce) {
  const XServer server;
  const Vout vouts[] = {make_core_video_vout(), make_core_video_vout()};
  const Picture picture({64, 48});
  // Threads 0 and 2 share one output, 1 and 3 the other. A thread may therefore find its output
  // already open, or closed before it renders, while closing succeeds either way.
  run_on_threads(4, [&](int thread) {
    const Vout& vout = vouts[thread % 2];
    for (int round = 0; round < 15; ++round) {
      EXPECT_THAT(open(vout), testing::AnyOf(kOk, kInvalid));
      EXPECT_THAT(render(vout, picture), testing::AnyOf(kOk, QAVRA_ERROR_NOT_OPEN));
      EXPECT_EQ(qavra_video_vout_close(vout.get()), kOk);
    }
  });
  EXPECT_TRUE(server.windows().empty());
}

TEST(Window, AMissingOrDyingServerIsAnError) {
  // No server is running yet at this point.
  EXPECT_EQ(open(make_core_video_vout()), QAVRA_ERROR_VIDEO_OUTPUT_OPEN_FAILED);

  for (const Command& arguments : {Command{}, Command{"-extension", "MIT-SHM"}}) {
    XServer server(arguments);
    const Vout vout = make_core_video_vout(frame_of(100, 100));
    const Picture picture({640, 360});
    ASSERT_EQ(open(vout, 640, 360), kOk);
    std::atomic<int> rendered = 0;
    std::jthread renderer([&] {
      while (render(vout, picture) == kOk) ++rendered;
    });
    // Waits until rendering is well under way, so that the crash hits a working connection.
    EXPECT_TRUE(wait_until([&] { return rendered > 2; }));
    server.crash();
    // Returns only once a render has failed; the next one must fail likewise, and closing must
    // still succeed.
    renderer.join();
    EXPECT_EQ(render(vout, picture), QAVRA_ERROR_VIDEO_OUTPUT_RENDER_FAILED);
    EXPECT_EQ(qavra_video_vout_close(vout.get()), kOk);
  }
}

}  // namespace
}  // namespace qavra::test
