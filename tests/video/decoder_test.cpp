/*
 * Checks the software decoder, the native decoder, the reading of a frame's size and the splitting
 * of access units into NAL units. Clips supply encoded frames and the pictures expected of them;
 * small helpers split, reframe or damage those frames before a decoder gets them. The software
 * decoder works in two phases, one call that takes a packet and reports the picture's size and
 * another that writes the picture into the caller's planes. The native decoder fills an output
 * unit instead, which its video output then renders. Pictures are compared by PSNR, where infinity
 * means equal.
 */
#include <random>

#include "platform/video/nal_units.h"
#include "support/scoped_env.h"
#include "video/fixtures.h"
#include "video/frame_size.h"
#include "video/native_decoder.h"

namespace qavra::test {
namespace {

using namespace std::string_literals;
using namespace video;

constexpr QavraError kNeedsInput = QAVRA_ERROR_VIDEO_DECODER_INPUT_PENDING;
constexpr QavraError kPending = QAVRA_ERROR_VIDEO_DECODER_OUTPUT_PENDING;

// Returns a view, not a copy, so the text has to outlive it.
platform::ByteSpan bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The slices of an access unit, or all that precedes them.
std::string part_of(QavraMediaCodec codec, const std::string& access_unit, bool slices) {
  platform::Bytes part;
  for (const platform::AnnexBNal unit : platform::split_annex_b(bytes_of(access_unit))) {
    // Comparing the two flags lets one loop give either half: what a call with true keeps, a call
    // with false drops, so the two results together hold each unit once.
    if ((platform::nal_kind(codec, unit) == platform::NalKind::kSlice) == slices) platform::append_annex_b(part, unit);
  }
  return {part.begin(), part.end()};
}

// Replaces start codes by four-byte lengths: 0 0 0 1 followed by two bytes becomes 0 0 0 2
// followed by the same two.
std::string length_prefixed(const std::string& access_unit) {
  platform::Bytes out;
  for (const platform::AnnexBNal unit : platform::split_annex_b(bytes_of(access_unit))) {
    platform::append_length_prefixed(out, unit);
  }
  return {out.begin(), out.end()};
}

/// Gives `decode` damaged copies of the clip's access units, the same ones on every run.
void feed_damaged(const Clip& clip, const std::function<void(const QavraVideoEncodedFrame&)>& decode) {
  // The numbers are taken straight from the engine, whose sequence the C++ standard fixes for a
  // given seed; it does not do so for the library's distributions.
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    std::string unit = clip.units[round % clip.units.size()];
    // One round in four cuts the unit short, to between 1 byte and its full length. It never
    // becomes empty, which keeps the remainder by reach below from dividing by zero.
    if (round % 4 == 0) unit.resize(1 + random() % unit.size());
    // One round in five confines the damage to the first 40 bytes, so that headers are hit far
    // more often than chance would have it in a long unit.
    const std::size_t reach = round % 5 == 0 ? std::min<std::size_t>(unit.size(), 40) : unit.size();
    for (int i = 0; i < 3; ++i) unit[random() % reach] = static_cast<char>(random());
    // A copy of exactly the right size, without the terminator a string has, lets a memory checker
    // notice a read of even one byte past the end. The packet points into it and is valid only
    // during the call.
    const std::vector<char> exact(unit.begin(), unit.end());
    decode(encoded_frame(clip.options.codec, {exact.data(), exact.size()}));
  }
}

class SoftwareDecoder {
 public:
  explicit SoftwareDecoder(QavraMediaCodec codec, QavraVideoPixelFormat format = QAVRA_VIDEO_PIXEL_FORMAT_DEFAULT) {
    const QavraVideoDecoderConfig config = {codec, bitstream_of(codec), format};
    QavraVideoDecoder* created = nullptr;
    EXPECT_EQ(qavra_video_decoder_create(&config, &created), kOk);
    decoder_.reset(created);
  }

  QavraVideoDecoder* get() const { return decoder_.get(); }

  // The first phase: the cleared frame offers no planes, so the decoder keeps the picture and
  // fills in only its description. Pending is the answer both when a picture waits and when the
  // packet gave none; a width of 0 marks the second case.
  QavraError probe(const QavraVideoEncodedFrame& packet) {
    return qavra_video_decoder_decode(get(), &packet, &(probed = {}));
  }
  // The second phase, with no packet. The frame is taken by value because the call wants one it
  // may write to; its plane pointers still lead to the caller's memory.
  QavraError convert(QavraVideoPixelFrame out) { return qavra_video_decoder_decode(get(), nullptr, &out); }

  /// Both phases. Empty if no picture comes of it.
  std::string decode(const QavraVideoEncodedFrame& packet, std::uint32_t row_padding = 0) {
    if (probe(packet) != kPending || probed.width == 0) return {};
    // The padding makes each row longer than the picture is wide. Finding it untouched afterwards
    // shows that the decoder kept to the width and did not write whole strides.
    const Picture picture({probed.width, probed.height, probed.pixel_format}, row_padding);
    EXPECT_EQ(convert(picture.frame()), kOk);
    EXPECT_TRUE(picture.padding_is_untouched());
    return picture.packed();
  }

  QavraVideoPixelFrame probed{};

 private:
  Decoder decoder_;
};

TEST(SoftwareDecoder, MatchesFfmpegAcrossAChangeOfSize) {
  for (const auto codec : {kH264, kH265, kMjpeg}) {
    SoftwareDecoder decoder(codec);
    // Both clips go through one decoder, which has to follow the change from 426 by 240 to 192 by
    // 128 by itself.
    for (const Clip& clip : {Clip({codec, 426, 240, 6, 4}), Clip({codec, 192, 128, 3})}) {
      const std::vector<std::string> expected = clip.pictures();
      for (std::size_t i = 0; i < clip.units.size(); ++i) {
        // H.264 and H.265 define the decoded samples exactly, so nothing short of equality will
        // do, while JPEG decoders may round differently. Odd frames get 13 bytes of row padding
        // and even ones none.
        EXPECT_GE(psnr(decoder.decode(clip.frame(i), i % 2 * 13), expected.at(i)), codec == kMjpeg ? 45 : INFINITY)
            << "codec " << codec << ", width " << clip.options.width << ", frame " << i;
        EXPECT_EQ(decoder.probed.pts_us, clip.frame(i).pts_us);
      }
    }
  }
}

TEST(SoftwareDecoder, ReadsFullRangeJfifAndTheLimitedRangeFramesOfOlderSendersAlike) {
  const PictureShape shape = {320, 180};
  const std::vector<std::string> truth = scene(shape, 2);
  const Clip full({kMjpeg, shape.width, shape.height, 2});
  const Clip limited({.codec = kMjpeg,
                      .width = shape.width,
                      .height = shape.height,
                      .frames = 2,
                      .arguments = {"-pix_fmt", "yuv420p", "-strict", "unofficial"}});
  // These two checks guard the test itself: if ffmpeg marked both clips alike, the loop below
  // would try one kind of range twice. The comment CS=ITU601 is what tells limited-range samples
  // from the full range that JFIF implies.
  ASSERT_EQ(full.units[0].find("CS=ITU601"), std::string::npos);
  ASSERT_NE(limited.units[0].find("CS=ITU601"), std::string::npos);
  for (const Clip* clip : {&full, &limited}) {
    SoftwareDecoder decoder(kMjpeg);
    for (std::size_t i = 0; i < truth.size(); ++i) EXPECT_GE(psnr(decoder.decode(clip->frame(i)), truth[i]), 35) << i;
  }
}

TEST(SoftwareDecoder, ConvertsIntoTightPlanesOfEachFormat) {
  // 640 is a multiple of 16, while 426 and 854 are not, so their decoded rows are wider than the
  // picture and have to be cropped.
  for (const std::uint32_t width : {426, 854, 640}) {
    const Clip clip({kH264, width, 64, 1});
    const Picture i420 = Picture::from_packed({width, 64}, clip.pictures().at(0));
    for (const auto format : {kNv12, kRgba}) {
      const Picture picture =
          Picture::from_packed({width, 64, format}, SoftwareDecoder(kH264, format).decode(clip.frame(0)));
      // The last row shows a wrong stride best, as an error of one byte a row has grown to 63
      // bytes there. The assertion ends the test at the first wrong column instead of reporting
      // hundreds.
      for (std::uint32_t x = 0; x < width; ++x) {
        ASSERT_THAT(colour_at(picture.frame(), x, 63), IsColour(colour_at(i420.frame(), x, 63))) << width << " " << x;
      }
    }
  }
}

TEST(SoftwareDecoder, HoldsOnlyTheLatestPictureAndOnlyUntilItIsConverted) {
  const Clip clip({.frames = 5});
  const std::vector<std::string> expected = clip.pictures();
  const Picture target({320, 180});
  SoftwareDecoder decoder(kH264);
  EXPECT_EQ(decoder.convert(target.frame()), kPending);
  EXPECT_EQ(decoder.probe(encoded_frame(kH265, clip.units[0])), kInvalid);

  // Parameter sets may come in a packet of their own: they give no picture, hence the width of 0,
  // but are remembered for the slices that follow.
  const std::string headers = part_of(kH264, clip.units[0], false), slices = part_of(kH264, clip.units[0], true);
  EXPECT_EQ(decoder.probe(encoded_frame(kH264, headers)), kPending);
  EXPECT_EQ(decoder.probed.width, 0u);
  EXPECT_EQ(decoder.probe(encoded_frame(kH264, slices)), kPending);
  // Picture 0 is still waiting when this packet arrives and is replaced, so the conversion yields
  // picture 1. Picture 0 nevertheless served as reference, or picture 1 would not match.
  // Converting uses the picture up, and a second attempt finds nothing.
  EXPECT_EQ(decoder.probe(clip.frame(1)), kPending);
  EXPECT_EQ(decoder.convert(target.frame()), kOk);
  EXPECT_TRUE(target.packed() == expected[1]);
  EXPECT_EQ(decoder.convert(target.frame()), kPending);

  EXPECT_EQ(decoder.probe(clip.frame(2)), kPending);
  // A target of the wrong size costs the picture too: the right target gets nothing afterwards.
  // Decoding itself is unharmed, as the next packet shows.
  EXPECT_EQ(decoder.convert(Picture({320, 178}).frame()), kInvalid);
  EXPECT_EQ(decoder.convert(target.frame()), kPending);

  const QavraVideoEncodedFrame packet = clip.frame(3);
  QavraVideoPixelFrame out = target.frame();
  // Packet and planes may also be given together, which does both phases in one call.
  EXPECT_EQ(qavra_video_decoder_decode(decoder.get(), &packet, &out), kOk);
  EXPECT_TRUE(target.packed() == expected[3]);

  EXPECT_EQ(decoder.probe(clip.frame(4)), kPending);
  EXPECT_EQ(qavra_video_decoder_reset(decoder.get()), kOk);
  EXPECT_EQ(decoder.convert(target.frame()), kPending);
}

TEST(SoftwareDecoder, RecoversFromDamageAtTheNextKeyFrame) {
  for (const auto codec : {kH264, kH265, kMjpeg}) {
    const Clip clip({codec, 130, 70, 3});
    // The reference is what a fresh decoder makes of the same key frame, not what ffmpeg makes of
    // it, so that even MJPEG can be held to equality.
    const std::string clean = SoftwareDecoder(codec).decode(clip.frame(0));
    SoftwareDecoder decoder(codec);
    // What the damaged packets return does not matter here; the decoder has to survive them and,
    // after a reset, show no trace of them.
    feed_damaged(clip, [&](const QavraVideoEncodedFrame& packet) { decoder.decode(packet); });
    ASSERT_EQ(qavra_video_decoder_reset(decoder.get()), kOk);
    EXPECT_EQ(psnr(decoder.decode(clip.frame(0)), clean), INFINITY) << codec;
  }
}

TEST(FrameSize, IsReadFromAKeyFrameAlone) {
  const auto size_of = [](const QavraVideoEncodedFrame& frame) {
    // Starting from 1 by 1 proves that a failure writes zeros and does not merely leave the
    // variables alone.
    std::uint32_t width = 1, height = 1;
    const bool found = qavra_video_encoded_frame_inspect_dimensions(&frame, &width, &height);
    EXPECT_EQ(found, width != 0);
    return std::to_string(width) + "x" + std::to_string(height);
  };
  for (const auto codec : {kH265, kMjpeg}) EXPECT_EQ(size_of(Clip({codec, 130, 70, 1}).frame(0)), "130x70");

  // H.264 codes 130 by 70 in whole blocks of 16, as 144 by 80, so the cropping has to be applied
  // to get the true size. A later frame gives no size, and neither do the parameter sets alone,
  // although the size is in them.
  const Clip reordered({kH264, 130, 70, 6, 30, {"-bf", "2"}});
  EXPECT_EQ(size_of(reordered.frame(0)), "130x70");
  EXPECT_EQ(size_of(reordered.frame(1)), "0x0");
  EXPECT_EQ(size_of(encoded_frame(kH264, part_of(kH264, reordered.units[0], false))), "0x0");
  EXPECT_EQ(size_of(encoded_frame(kH264, "")), "0x0");
}

TEST(NalUnits, EitherFramingIsRecognised) {
  // These 320 bytes make the two ambiguous cases possible. 0 0 1 0x41 is a start code and a first
  // byte, but also the length 0x141, or 321, and exactly 321 bytes follow in both. They differ in
  // the next byte: 'a' has its top bit clear, as a NAL unit header must, and is read after a
  // length; 0x9a has it set, which leaves the start code.
  const std::string filler(0x141 - 1, 'x');
  const struct {
    const char* name;
    std::string data;
    std::vector<std::string> units;
  } cases[] = {
      {"both start codes", "\0\0\0\1ab\0\0\1cd"s, {"ab", "cd"}},
      {"junk, padding and an empty unit", "zz\0\0\1ab\0\0\0\0\1\0\0\1c\0"s, {"ab", "c"}},
      {"lengths", "\0\0\0\2ab\0\0\0\1c"s, {"ab", "c"}},
      {"lengths around a start code", "\0\0\0\5a\0\0\1b"s, {"a\0\0\1b"s}},
      {"a length that reads as a start code", "\0\0\1\x41"s + "a" + filler, {"a" + filler}},
      {"a slice that reads as a length", "\0\0\1\x41\x9a"s + filler, {"\x41\x9a" + filler}},
      {"a length past the end", "\0\0\0\3ab"s, {}},
      {"a zero length", "\0\0\0\2ab\0\0\0\0"s, {}},
      {"bytes left over", "\0\0\0\2abc"s, {}},
      {"a start code alone", "\0\0\0\1"s, {}},
      {"nothing", "", {}},
  };
  for (const auto& [name, data, expected] : cases) {
    std::vector<std::string> units;
    // Lengths have to account for the data to its last byte. One that is zero, runs past the end
    // or leaves a byte over gives no units at all, not even the good ones before it.
    for (const platform::AnnexBNal unit : platform::split_access_unit(bytes_of(data))) {
      units.emplace_back(unit.begin(), unit.end());
    }
    EXPECT_EQ(units, expected) << name;
  }
}

class NativeDecoder : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(open(output.vout), kOk); }

  // Replaces the fixture's decoder. The pointer starts out null, so a refused configuration leaves
  // the fixture without a decoder and not with the old one.
  QavraError create(QavraMediaCodec codec, QavraVideoVout* target) {
    const QavraVideoNativeDecoderConfig config = {codec, bitstream_of(codec), 0, 0, target};
    QavraVideoNativeDecoder* created = nullptr;
    const QavraError error = qavra_video_native_decoder_create(&config, &created);
    decoder.reset(created);
    return error;
  }

  /// Decodes, and renders the picture if there is one.
  QavraError play(const QavraVideoEncodedFrame& frame) {
    const QavraError error = qavra_video_native_decoder_decode(decoder.get(), &frame, Clip::kFrameDurationUs, &unit);
    return error ? error : qavra_video_vout_render_output(output.vout.get(), &unit);
  }

  // Members are destroyed in reverse order, so the decoder goes before the output it was created
  // for, and the environment is restored last.
  ScopedEnv device{"QAVRA_CODEC_DEVICE", "software"};
  PixelBufferVout output;
  video::NativeDecoder decoder;
  QavraVideoOutputUnit unit;
};

TEST_F(NativeDecoder, PlaysEitherFramingAcrossAChangeOfSize) {
  for (const auto codec : {kH264, kH265}) {
    ASSERT_EQ(create(codec, output.vout.get()), kOk);
    for (const Clip& clip : {Clip({codec, 432, 240, 6, 3}), Clip({codec, 192, 128, 3})}) {
      const std::vector<std::string> expected = clip.pictures(kRgba);
      for (std::size_t i = 0; i < clip.units.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "codec " << codec << ", width " << clip.options.width << ", frame " << i);
        // Odd frames carry lengths and even ones start codes, so the framing changes within one
        // stream and has to be recognised for each packet.
        const std::string bytes = i % 2 ? length_prefixed(clip.units[i]) : clip.units[i];
        ASSERT_EQ(play(encoded_frame(codec, bytes, clip.frame(i).pts_us)), kOk);
        EXPECT_EQ(std::tie(unit.width, unit.pts_us, unit.duration_us),
                  std::make_tuple(clip.options.width, clip.frame(i).pts_us, Clip::kFrameDurationUs));
        EXPECT_GE(psnr(output.rgba, expected.at(i)), 45);
      }
    }
  }
}

TEST_F(NativeDecoder, WaitsForGoodParameterSets) {
  for (const auto codec : {kH264, kH265}) {
    SCOPED_TRACE(codec);
    const Clip clip({codec, 130, 70, 2});
    const std::string headers = part_of(codec, clip.units[0], false);
    const std::string bad_sps = codec == kH264 ? "\0\0\0\1\x67\x64\0\x1f\0\0\3\1"s : "\0\0\0\1\x42\1\xff\xff\xff\xff"s;
    ASSERT_EQ(create(codec, output.vout.get()), kOk);
    // A frame that depends on others, sent before any parameter sets, is a wait for input and not
    // an error in the data. The next packet claims 7 bytes and holds 2, which is one.
    EXPECT_EQ(play(clip.frame(1)), kNeedsInput);
    EXPECT_EQ(play(encoded_frame(codec, "\0\0\0\7ab"s)), kInvalid);
    // The broken set follows good ones in the same packet and the whole configuration fails.
    // Sending the good ones again repairs it, and slices alone then suffice for a picture. Its
    // time of -40 comes back unchanged.
    EXPECT_EQ(play(encoded_frame(codec, headers + bad_sps)), QAVRA_ERROR_VIDEO_DECODER_CONFIGURATION_FAILED);
    EXPECT_EQ(play(encoded_frame(codec, headers)), kNeedsInput);
    EXPECT_EQ(play(encoded_frame(codec, part_of(codec, clip.units[0], true), -40)), kOk);
    EXPECT_EQ(unit.pts_us, -40);

    const std::string clean = output.rgba;
    // Nothing resets the decoder after the damage, unlike in the software test, so the key frame
    // alone has to bring it back. Only the size of the last picture is compared.
    feed_damaged(clip, [&](const QavraVideoEncodedFrame& frame) { play(frame); });
    EXPECT_EQ(play(clip.frame(0)), kOk);
    EXPECT_EQ(play(clip.frame(1)), kOk);
    EXPECT_EQ(output.rgba.size(), clean.size());
  }
}

TEST_F(NativeDecoder, RefusesAPictureBeyondTheHighestLevelAsTheOtherDecodersDo) {
  // 8192 by 4368, of which the slice holds one block. FFmpeg would make up the rest.
  const std::string huge =
      "\0\0\0\1\x67\x42\xc0\x0a\xd9\x00\x08\x00\x02\x23\x90\0\0\0\1\x68\xcb\x83\xcb\x20"
      "\0\0\1\x65\x88\x84\x0a\xf2\x62\x80\x01\x7c"s;
  const QavraVideoEncodedFrame frame = encoded_frame(kH264, huge);
  ASSERT_EQ(create(kH264, output.vout.get()), kOk);
  EXPECT_EQ(play(frame), QAVRA_ERROR_VIDEO_DECODER_INPUT_REJECTED);
  EXPECT_EQ(SoftwareDecoder(kH264).probe(frame), QAVRA_ERROR_VIDEO_DECODER_INPUT_REJECTED);
  std::uint32_t width = 0, height = 0;
  EXPECT_FALSE(qavra_video_encoded_frame_inspect_dimensions(&frame, &width, &height));
}

TEST_F(NativeDecoder, NeedsItsCodecsItsOutputAndADevice) {
  const QavraVideoHeadlessCaptureOptions paths = {"summary", "raw"};
  QavraVideoVout* headless = nullptr;
  ASSERT_EQ(qavra_video_vout_create_headless_capture(&paths, &headless), kOk);
  // The temporary owner destroys the headless output at the end of this statement, after the
  // creation has been refused.
  EXPECT_EQ(create(kH264, Vout(headless).get()), QAVRA_ERROR_VIDEO_OUTPUT_TARGET_UNAVAILABLE);
  EXPECT_EQ(create(kMjpeg, output.vout.get()), QAVRA_ERROR_VIDEO_DECODER_CODEC_UNSUPPORTED);
  EXPECT_EQ(create(kH264, nullptr), kInvalid);

  const Clip clip({.frames = 1});
  const QavraVideoEncodedFrame frame = clip.frame(0);
  ASSERT_EQ(create(kH264, output.vout.get()), kOk);
  ASSERT_EQ(qavra_video_native_decoder_decode(decoder.get(), &frame, 0, &unit), kOk);
  decoder.reset();
  EXPECT_EQ(qavra_video_vout_render_output(output.vout.get(), &unit), kOk) << "a unit outlives its decoder";

  const ScopedEnv no_device("QAVRA_CODEC_DEVICE", "/nonexistent/renderD128");
  // Creation succeeds without the device; the first frame is what reports that it cannot be used.
  ASSERT_EQ(create(kH264, output.vout.get()), kOk);
  EXPECT_EQ(play(frame), QAVRA_ERROR_VIDEO_DECODER_INITIALIZATION_FAILED);
}

}  // namespace
}  // namespace qavra::test
