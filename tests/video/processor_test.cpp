/*
 * Checks the frame layout rules and the video processor that scales and converts frames between
 * I420, NV12 and RGBA. The layout test takes a valid frame and damages it in a single way for each
 * case. The processor tests mostly draw four coloured quadrants, convert them, and look at pixels,
 * padding and returned fields. The process helper passes the output frame by value, so a test that
 * needs the fields written back calls the C function itself.
 */
#include <climits>

#include "video/fixtures.h"
#include "video/frame_rules.h"

namespace qavra::test {
namespace {

video::Processor make_processor(const QavraVideoProcessorConfig& config) {
  QavraVideoProcessor* processor = nullptr;
  EXPECT_EQ(qavra_video_processor_create(&config, &processor), kOk);
  return video::Processor(processor);
}

QavraError process(const video::Processor& processor, const QavraVideoPixelFrame& in, QavraVideoPixelFrame out) {
  return qavra_video_processor_process(processor.get(), &in, &out);
}

TEST(FrameRules, APlaneMustHoldAllItsRowsAtItsStride) {
  using Frame = QavraVideoPixelFrame;
  // A 5x3 I420 frame has 3x2 chroma, so 6 bytes at stride 3, and an NV12 chroma row of that width
  // needs 3 pairs, or 6 bytes. The wrap cases look right in 32 bits: a width of 8 + 2^30 gives a
  // row of 2^32 + 32 bytes, which wraps to the true 32, and 4 strides of 32 + 2^30 wrap to 128,
  // which with the last row makes the true 160.
  const struct {
    const char* fault;
    PictureShape shape;
    void (*damage)(Frame&);
  } cases[] = {
      {"sized for tight rows", {8, 4}, [](Frame& f) { f.strides[0] += 8; }},
      {"chroma a byte short", {5, 3}, [](Frame& f) { f.plane_bytes[2] = 5; }},
      {"chroma stride rounded down", {5, 3}, [](Frame& f) { f.strides[1] = 2; }},
      {"odd NV12 as wide as luma", {5, 3, kNv12}, [](Frame& f) { f.strides[1] = 5; }},
      {"NV12 with three planes", {8, 4, kNv12}, [](Frame& f) { f.plane_count = 3; }},
      {"short RGBA stride", {8, 4, kRgba}, [](Frame& f) { --f.strides[0]; }},
      {"row size wraps at 32 bits", {8, 4, kRgba}, [](Frame& f) { f.width += 1u << 30; }},
      {"plane size wraps at 32 bits", {8, 5, kRgba}, [](Frame& f) { f.strides[0] += 1u << 30; }},
      {"stride negative as int", {8, 2, kRgba}, [](Frame& f) { f.plane_bytes[0] = 2ull * (f.strides[0] = UINT_MAX); }},
      {"missing plane", {8, 4}, [](Frame& f) { f.planes[2] = nullptr; }},
      {"default format", {8, 4}, [](Frame& f) { f.pixel_format = 0; }},
      {"no height", {8, 4}, [](Frame& f) { f.height = 0; }},
  };
  for (const auto& [fault, shape, damage] : cases) {
    const Picture picture(shape);
    Frame frame = picture.frame();
    // Proves the frame good beforehand, so the refusal below can only come from the damage.
    EXPECT_TRUE(video::is_valid_frame_layout(&frame)) << fault;
    damage(frame);
    EXPECT_FALSE(video::is_valid_frame_layout(&frame)) << fault;
  }
}

/// Two targets that start out different can only end up equal if every pixel was written.
void expect_exact_conversion(const Picture& source, const PictureShape& to, std::uint32_t padding) {
  const video::Processor processor = make_processor({to.width, to.height, to.format});
  const Picture dark(to, padding, 0x00);
  const Picture light(to, padding, 0xee);
  ASSERT_EQ(process(processor, source.frame(), dark.frame()), kOk);
  ASSERT_EQ(process(processor, source.frame(), light.frame()), kOk);
  EXPECT_TRUE(dark.packed() == light.packed());
  EXPECT_TRUE(dark.padding_is_untouched() && light.padding_is_untouched());
  // The low bit picks the right column and the high bit the bottom row: corner 2 is x = 0, y =
  // height - 1.
  for (std::uint32_t corner = 0; corner < 4; ++corner) {
    EXPECT_THAT(colour_at(dark.frame(), corner % 2 * (to.width - 1), corner / 2 * (to.height - 1)),
                IsColour(kQuadrants[corner]));
  }
}

TEST(Processor, FillsEveryPixelAndTouchesNothingElse) {
  const struct {
    std::uint32_t width, height, out_width, out_height;
  } sizes[] = {{426, 24, 426, 24}, {854, 24, 854, 24}, {640, 24, 640, 24}, {64, 16, 64, 16},  {33, 17, 33, 17},
               {35, 16, 35, 16},   {640, 36, 426, 24}, {128, 32, 64, 16},  {64, 16, 320, 80}, {97, 31, 128, 40}};
  for (const auto& size : sizes) {
    for (const std::uint32_t padding : {0, 7, 32}) {
      for (const auto from : {kI420, kNv12, kRgba}) {
        const Picture source = Picture::quadrants({size.width, size.height, from}, padding);
        for (const auto to : {kI420, kNv12, kRgba}) {
          SCOPED_TRACE(testing::Message() << size.width << " to " << size.out_width << " wide, format " << from
                                          << " to " << to << ", padding " << padding);
          expect_exact_conversion(source, {size.out_width, size.out_height, to}, padding);
        }
      }
    }
  }
}

TEST(Processor, FollowsItsInputAndItsConfiguration) {
  const video::Processor processor = make_processor({});
  for (const PictureShape shape : {PictureShape{64, 32, kNv12}, {1, 1, kI420}, {30, 20, kRgba}}) {
    const Picture source = Picture::quadrants(shape), target(shape);
    const QavraVideoPixelFrame in = source.frame(1234);
    QavraVideoPixelFrame out = target.frame();
    // Stale values that the processor must overwrite from the input, as its zeroed configuration
    // sets no size or format.
    out.width = out.height = out.plane_count = out.pixel_format = 9;
    ASSERT_EQ(qavra_video_processor_process(processor.get(), &in, &out), kOk);
    EXPECT_EQ(std::tie(out.width, out.height, out.pixel_format, out.plane_count, out.pts_us),
              std::tie(in.width, in.height, in.pixel_format, in.plane_count, in.pts_us));
    EXPECT_EQ(target.packed(), source.packed());
  }

  const QavraVideoProcessorConfig smaller = {20, 10, kRgba};
  ASSERT_EQ(qavra_video_processor_set_config(processor.get(), &smaller), kOk);
  for (const PictureShape shape : {PictureShape{50, 30}, {90, 60}}) {
    const Picture target({20, 10, kRgba});
    ASSERT_EQ(process(processor, Picture::quadrants(shape).frame(), target.frame()), kOk);
    // In a 20x10 picture (15, 8) lies right of 10 and below 5, in the last quadrant.
    EXPECT_THAT(colour_at(target.frame(), 15, 8), IsColour(kQuadrants[3]));
  }
}

TEST(Processor, RefusesBadConfigurationsAndSmallPlanes) {
  const video::Processor processor = make_processor({64, 32, kI420});
  // A width without a height, or the reverse, is refused, though both may be zero; 4 and -1 are
  // refused as formats.
  for (const QavraVideoProcessorConfig config : {QavraVideoProcessorConfig{640, 0}, {0, 360}, {0, 0, 4}, {0, 0, -1}}) {
    // Starts non-null, so the check shows that a refused create clears the handle.
    QavraVideoProcessor* refused = processor.get();
    EXPECT_EQ(qavra_video_processor_create(&config, &refused), kInvalid);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(qavra_video_processor_set_config(processor.get(), &config), kInvalid);
  }
  const Picture source({16, 16}), target({64, 32});
  QavraVideoPixelFrame overlong = source.frame();
  // The last row would now end at 15 * 4096 + 16 = 61456 bytes, in a plane made for 16x16.
  overlong.strides[0] = 4096;
  EXPECT_EQ(process(processor, overlong, target.frame()), kInvalid);
  EXPECT_EQ(process(processor, source.frame(), Picture({64, 30}).frame()), kInvalid);
  // Still converts to 64x32, so the refused set_config calls changed nothing.
  EXPECT_EQ(process(processor, source.frame(), target.frame()), kOk);
}

}  // namespace
}  // namespace qavra::test
