/*
 * Checks the video encoder in its software and hardware preferences, and the export of single
 * pictures as JPEG files. A recorder creates an encoder, gives it pictures and keeps each unit it
 * puts out; the units then go to ffmpeg, or for JPEG also to djpeg, and the result is compared
 * with the source. That makes an independent reader the judge and not the project's own decoders.
 * The other tests cover the timing of key frames, the bit rate, and refusals, which have to give a
 * definite error and leave things as they were.
 */
#include "support/files.h"
#include "support/scoped_env.h"
#include "video/fixtures.h"

namespace qavra::test {
namespace {

constexpr PictureShape kShape = {320, 180};
constexpr QavraVideoEncoderPreference kAuto = QAVRA_VIDEO_ENCODER_PREFERENCE_AUTO;
constexpr QavraVideoEncoderPreference kHardware = QAVRA_VIDEO_ENCODER_PREFERENCE_HARDWARE;

QavraVideoEncoderConfig config_for(QavraMediaCodec codec, QavraVideoEncoderPreference preference,
                                   std::uint32_t bitrate_kbps = 0) {
  // The rate of 5 frames a second gives each frame 200,000 us, the step that the bit rate test
  // uses.
  return {codec, bitstream_of(codec), kShape.width, kShape.height, 5, bitrate_kbps, 0, preference};
}

/// An encoder that keeps what it puts out.
struct Recorder {
  explicit Recorder(const QavraVideoEncoderConfig& config) {
    QavraVideoEncoder* created = nullptr;
    EXPECT_EQ(qavra_video_encoder_create(&config, &created), kOk);
    encoder.reset(created);
  }

  QavraError encode(const QavraVideoPixelFrame& frame, std::size_t capacity = 1 << 20) {
    std::vector<std::uint8_t> buffer(capacity);
    const QavraError error = qavra_video_encoder_encode(encoder.get(), &frame, buffer.data(), capacity, &last);
    // The bytes are copied here because the buffer is gone once this method returns. Afterwards
    // only the plain fields of the last frame, such as its size and key flag, are to be used. A
    // failed call adds no unit.
    if (!error) units.emplace_back(last.data, last.data + last.size);
    return error;
  }

  // The picture is the same each time, so a key frame cannot be put down to a change of scene.
  bool next_is_key() {
    EXPECT_EQ(encode(Picture::quadrants(kShape).frame()), kOk);
    return last.key_frame;
  }

  video::Encoder encoder;
  QavraVideoEncodedFrame last{};
  std::vector<std::string> units;
};

/// A JPEG that every reader shows alike: full-range JFIF. A reader that knows only JFIF would show limited-range
/// samples washed out, while ffmpeg, which honours a comment that says so, would not.
void expect_jfif_that_any_reader_shows(const std::string& jpeg, const PictureShape& shape, const std::string& i420) {
  // A JFIF file starts with two marker bytes, then two for the segment's own marker and two for
  // its length, which puts the name at offset 6. Its fifth byte is the terminating zero, hence the
  // explicit length.
  EXPECT_EQ(jpeg.substr(6, 5), std::string("JFIF", 5));
  EXPECT_EQ(jpeg.find("CS=ITU601"), std::string::npos);
  const double ffmpeg = psnr(i420_with_ffmpeg(jpeg, shape), i420);
  EXPECT_GE(ffmpeg, 35);
  // The limit is relative, since the encoder's own loss affects both readers: if ffmpeg reaches 40
  // dB, djpeg has to reach 37. A misread range would pull the second far below the first.
  EXPECT_GE(psnr(i420_with_djpeg(jpeg, shape), i420), ffmpeg - 3);
}

class Encoder : public testing::Test {
  // With this value the hardware preference can be tested on any machine, and the encoder still
  // reports the hardware backend for it.
  ScopedEnv device_{"QAVRA_CODEC_DEVICE", "software"};
};

TEST_F(Encoder, MjpegFramesAreShownAlikeByEveryReader) {
  const std::string picture = soft_scene(kShape);
  for (const std::uint32_t bitrate_kbps : {0, 2000}) {
    Recorder recorder(config_for(kMjpeg, kAuto, bitrate_kbps));
    ASSERT_EQ(recorder.encode(Picture::from_packed(kShape, picture).frame()), kOk);
    expect_jfif_that_any_reader_shows(recorder.units.back(), kShape, picture);
  }
}

TEST_F(Encoder, FfmpegDecodesEveryBackendWhateverTheTimes) {
  // Times that repeat, run backwards, fall below zero or leap ahead by hours must each come back
  // unchanged and cost no frame, which is why the number of decoded pictures is checked as well.
  const std::vector<std::int64_t> times = {1'000'000, 1'200'000, 1'200'000, 0, -5, 9'000'000'000, 7, 8};
  const std::vector<std::string> pictures = scene(kShape, times.size());
  for (const auto& config : {config_for(kH264, kAuto), config_for(kH264, kAuto, 600), config_for(kH264, kHardware),
                             config_for(kH264, kHardware, 600), config_for(kMjpeg, kAuto)}) {
    SCOPED_TRACE(testing::Message() << config.codec << " " << config.preference << " " << config.bitrate_kbps);
    Recorder recorder(config);
    for (std::size_t i = 0; i < times.size(); ++i) {
      // The 11 bytes of row padding would show up in the picture if the encoder took the width for
      // the stride.
      ASSERT_EQ(recorder.encode(Picture::from_packed(kShape, pictures[i], 11).frame(times[i])), kOk);
      EXPECT_EQ(recorder.last.pts_us, times[i]);
    }
    const std::vector<std::string> decoded = decode_with_ffmpeg(config.codec, recorder.units, kShape);
    ASSERT_EQ(decoded.size(), pictures.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_GE(psnr(decoded[i], pictures[i]), 30) << i;

    QavraVideoEncoderRuntimeInfo info{};
    ASSERT_EQ(qavra_video_encoder_get_runtime_info(recorder.encoder.get(), &info), kOk);
    EXPECT_EQ(info.actual_backend, config.preference == kHardware ? QAVRA_VIDEO_ENCODER_BACKEND_HARDWARE
                                                                  : QAVRA_VIDEO_ENCODER_BACKEND_SOFTWARE);
  }
}

TEST_F(Encoder, MjpegKeepsToItsBitRate) {
  constexpr int kSeconds = 12, kKbps = 250;
  const QavraVideoEncoderConfig config = config_for(kMjpeg, kAuto, kKbps);
  Recorder recorder(config);
  std::int64_t pts_us = 0;
  double bits = 0;
  // 12 seconds at 5 frames are 60 pictures. At 250 kbit/s each may take 50,000 bits on average, or
  // 6,250 bytes.
  for (const std::string& picture : scene(kShape, kSeconds * config.fps)) {
    ASSERT_EQ(recorder.encode(Picture::from_packed(kShape, picture).frame(pts_us += 200'000)), kOk);
    bits += 8 * recorder.last.size;
  }
  // The division is between integers, so the tolerance is 62 and the rate may lie between 188 and
  // 312.
  EXPECT_NEAR(bits / kSeconds / 1000, kKbps, kKbps / 4);
}

TEST_F(Encoder, KeyFramesComeOnScheduleAndOnRequest) {
  for (const auto preference : {kAuto, kHardware}) {
    SCOPED_TRACE(preference);
    Recorder recorder(config_for(kH264, preference));
    QavraVideoEncoder* const encoder = recorder.encoder.get();
    // Key frames fall on 0 and 15; the seventeenth frame shows that the one after a key frame is
    // ordinary again.
    for (int i = 0; i < 17; ++i) EXPECT_EQ(recorder.next_is_key(), i % 15 == 0) << i;

    ASSERT_EQ(qavra_video_encoder_request_key_frame(encoder), kOk);
    ASSERT_EQ(qavra_video_encoder_reset(encoder), kOk);
    EXPECT_FALSE(recorder.next_is_key()) << "a reset cancels the request";

    ASSERT_EQ(qavra_video_encoder_request_key_frame(encoder), kOk);
    // Ten bytes cannot hold the frame, so the call fails and the caller never gets the key frame.
    // The request therefore has to stay in force until one is delivered, and is then used up.
    EXPECT_EQ(recorder.encode(Picture::quadrants(kShape).frame(), 10), kInvalid);
    // Starting the record afresh leaves just the requested key frame and its successor for ffmpeg,
    // without any earlier frame to lean on.
    recorder.units.clear();
    EXPECT_TRUE(recorder.next_is_key()) << "the request outlives a key frame that was lost";
    EXPECT_FALSE(recorder.next_is_key());

    // The first unit is a sequence parameter set, so the key frame brings along what a decoder
    // needs before the slices.
    EXPECT_EQ(recorder.units[0].substr(0, 5), std::string("\0\0\0\1\x67", 5));
    EXPECT_EQ(decode_with_ffmpeg(kH264, recorder.units, kShape).size(), 2u) << "a receiver can start there";
  }
}

TEST_F(Encoder, ScalesInputOfAnotherSizeOrFormat) {
  for (const auto preference : {kAuto, kHardware}) {
    Recorder recorder(config_for(kH264, preference));
    for (const PictureShape shape : {kShape, {641, 361}, {65, 37, kNv12}, {426, 240, kRgba}}) {
      // The automatic choice converts formats as well as sizes, while hardware takes a picture of
      // any size but only in I420. Of the four shapes it thus accepts two.
      const bool accepted = preference == kAuto || shape.format == kI420;
      EXPECT_EQ(recorder.encode(Picture::quadrants(shape).frame()), accepted ? kOk : kInvalid);
      // This holds after a refusal too, when the record of the last good frame has to stay as it
      // was.
      EXPECT_EQ(std::tie(recorder.last.width, recorder.last.height), std::tie(kShape.width, kShape.height));
    }
    const std::vector<std::string> decoded = decode_with_ffmpeg(kH264, recorder.units, kShape);
    ASSERT_EQ(decoded.size(), recorder.units.size());
    for (const std::string& bytes : decoded) {
      const Picture picture = Picture::from_packed(kShape, bytes);
      // Of the 320 by 180 picture, the first point lies at the top right and the second at the
      // bottom left, so a picture that was flipped, or cropped and not scaled, would show the
      // wrong colours.
      EXPECT_THAT(colour_at(picture.frame(), 300, 20), IsColour(kQuadrants[1]));
      EXPECT_THAT(colour_at(picture.frame(), 20, 160), IsColour(kQuadrants[2]));
    }
  }
}

TEST_F(Encoder, RefusesWhatItCannotDoWithoutFallingBack) {
  constexpr QavraError kUnsupported = QAVRA_ERROR_VIDEO_ENCODER_CODEC_UNSUPPORTED;
  constexpr QavraError kNotInitialized = QAVRA_ERROR_VIDEO_ENCODER_INITIALIZATION_FAILED;
  constexpr auto kAnnexB = bitstream_of(kH264);
  const auto create = [](const QavraVideoEncoderConfig& config) {
    // The pointer starts as something other than null, so the check below proves that a failed
    // creation clears it.
    auto* encoder = reinterpret_cast<QavraVideoEncoder*>(1);
    const QavraError error = qavra_video_encoder_create(&config, &encoder);
    EXPECT_EQ(encoder, nullptr);
    return error;
  };
  EXPECT_EQ(create({kH264, kAnnexB, 320, 180, 0}), kInvalid);
  EXPECT_EQ(create({kH264, kAnnexB, 320, 180, 30, 0, 4}), kInvalid);
  EXPECT_EQ(create(config_for(kH264, kHardware + 1)), kInvalid);
  EXPECT_EQ(create(config_for(kH265, kAuto)), kUnsupported);
  EXPECT_EQ(create({kMjpeg, kAnnexB, 320, 180, 30}), kUnsupported);
  EXPECT_EQ(create(config_for(kMjpeg, kHardware)), kUnsupported);
  EXPECT_EQ(create({kH264, kAnnexB, 320, 180, 30, 0, kNv12, kHardware}), kUnsupported);
  // Odd sides are refused for the encoder itself, although input pictures with odd sides are
  // scaled without complaint.
  EXPECT_EQ(create({kH264, kAnnexB, 321, 181, 30}), kNotInitialized);
  EXPECT_EQ(create({kH264, kAnnexB, 321, 181, 30, 0, kI420, kHardware}), kNotInitialized);
  // The sides multiply to 2 to the 62nd, which wraps to 0 in 32 bits. A size worked out that way
  // would look small enough to allocate.
  EXPECT_EQ(create({kH264, kAnnexB, 1u << 31, 1u << 31, UINT32_MAX}), kNotInitialized);

  // One path is missing and the other exists but is no codec device. Neither may lead to a silent
  // switch to software, and creation itself reports it, where the native decoder waits for its
  // first frame.
  for (const char* device : {"/nonexistent/renderD128", "/dev/null"}) {
    const ScopedEnv no_device("QAVRA_CODEC_DEVICE", device);
    EXPECT_EQ(create(config_for(kH264, kHardware)), QAVRA_ERROR_VIDEO_ENCODER_BACKEND_UNAVAILABLE);
  }
}

TEST(Snapshot, FfmpegReadsItAtAnySize) {
  const TempDir directory;
  const std::string path = directory / "snapshot.jpg";
  const std::string detailed = scene({426, 240}, 1).at(0);
  const struct {
    Picture picture;
    std::string i420;
  } cases[] = {{Picture::from_packed({426, 240}, detailed, 5), detailed},
               {Picture::quadrants({1, 1}), Picture::quadrants({1, 1}).packed()},
               {Picture::quadrants({3, 31, kNv12}), Picture::quadrants({3, 31}).packed()},
               {Picture::quadrants({128, 96, kRgba}), Picture::quadrants({128, 96}).packed()}};
  for (const auto& [picture, i420] : cases) {
    const QavraVideoPixelFrame frame = picture.frame();
    // The path is the same for each case, so from the second on an existing file has to be
    // replaced.
    ASSERT_EQ(qavra_video_snapshot_export_jpeg(&frame, path.c_str()), kOk) << frame.width;
    EXPECT_GE(psnr(decode_with_ffmpeg(kMjpeg, {read_file(path)}, {frame.width, frame.height}).at(0), i420), 30);
  }
}

TEST(Snapshot, EveryReaderShowsTheSameColours) {
  const TempDir directory;
  const std::string path = directory / "snapshot.jpg";
  const PictureShape shape = {640, 360};
  const std::string picture = soft_scene(shape);
  // A frame points into the planes of its picture, so the picture needs a name that lives as long
  // as the frame is used.
  const Picture input = Picture::from_packed(shape, picture);
  const QavraVideoPixelFrame frame = input.frame();
  ASSERT_EQ(qavra_video_snapshot_export_jpeg(&frame, path.c_str()), kOk);
  expect_jfif_that_any_reader_shows(read_file(path), shape, picture);
}

TEST(Snapshot, ReportsAFileThatCannotBeWritten) {
  const Picture picture({16, 16});
  const QavraVideoPixelFrame frame = picture.frame();
  EXPECT_EQ(qavra_video_snapshot_export_jpeg(&frame, ""), kInvalid);
  EXPECT_EQ(qavra_video_snapshot_export_jpeg(&frame, "/nonexistent/a.jpg"), QAVRA_ERROR_FILE_OPEN_FAILED);

  // Only a regular file is replaced; a device, a pipe, a directory or a link is left as it was.
  const TempDir dir;
  for (const std::filesystem::path& entry : make_entries_that_are_not_files(dir.path())) {
    // The entry's identity is compared and not just its presence, since deleting it and creating
    // another under the same name would otherwise go unnoticed.
    const std::string before = identity_of(entry);
    EXPECT_EQ(qavra_video_snapshot_export_jpeg(&frame, entry.c_str()), QAVRA_ERROR_FILE_OPEN_FAILED) << entry;
    EXPECT_EQ(identity_of(entry), before) << entry;
  }
  // The contents are checked too, because an export that wrote through an entry could leave the
  // entry's own identity alone.
  EXPECT_EQ(read_file(dir / "file"), "a file");
}

}  // namespace
}  // namespace qavra::test
