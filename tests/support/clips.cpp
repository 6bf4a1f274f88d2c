/*
 * Makes test video with the ffmpeg command and decodes video to raw pictures for comparison. A
 * generated scene is either dumped as pictures or encoded into a Clip, which keeps one string per
 * access unit and hands these out as frames. Decoding joins the units into one stream file and
 * ends, like the other ways to pictures, in raw_pictures, which cuts ffmpeg's output by the packed
 * size of the shape. Frames borrow their bytes, so a Clip must outlive the frames taken from it.
 */
#include "support/clips.h"

#include <numeric>
#include <stdexcept>

#include "support/files.h"

namespace qavra::test {
namespace {

// The parts are joined in the order given, which matters since ffmpeg applies options to the next
// file named. With -xerror a decoding error fails the command instead of being passed over.
std::string ffmpeg(std::initializer_list<Command> parts) {
  Command command = {"ffmpeg", "-nostdin", "-loglevel", "error", "-xerror"};
  for (const Command& part : parts) command.insert(command.end(), part.begin(), part.end());
  return output_of(command);
}

// The rate of 25 matches Clip::kFrameDurationUs: 40,000 us a picture. The frame count stands after
// the input, so it limits the output, and no second input may follow.
Command scene_input(std::uint32_t width, std::uint32_t height, int count) {
  const std::string source = "testsrc2=rate=25:size=" + std::to_string(width) + "x" + std::to_string(height);
  return {"-f", "lavfi", "-i", source, "-frames:v", std::to_string(count)};
}

std::vector<std::string> raw_pictures(const Command& input, const PictureShape& shape) {
  const char* const format = shape.format == kI420 ? "yuv420p" : shape.format == kNv12 ? "nv12" : "rgba";
  // Passthrough keeps ffmpeg from repeating or dropping pictures to even out their times, so the
  // count stays that of the decoder.
  const std::string bytes = ffmpeg({input, {"-vsync", "passthrough", "-pix_fmt", format, "-f", "rawvideo", "-"}});
  const std::size_t size = shape.packed_size();
  // Catches a wrong size only when the total does not divide evenly. I420 at 320x180 takes 86,400
  // bytes, so ten pictures must come to 864,000.
  if (bytes.size() % size != 0) throw std::runtime_error("ffmpeg gave pictures of another size");
  std::vector<std::string> pictures;
  for (std::size_t at = 0; at < bytes.size(); at += size) pictures.push_back(bytes.substr(at, size));
  return pictures;
}

Command encoder_options(const ClipOptions& options) {
  if (options.codec == kMjpeg) return {"-c:v", "mjpeg", "-q:v", "3"};
  // Without scene cuts, key frames fall on multiples of the interval, which Clip::frame relies on
  // for its flag. Repeated headers let decoding start at any key frame.
  const std::string keys = "scenecut=0:repeat-headers=1:keyint=" + std::to_string(options.key_frame_interval);
  if (options.codec == kH264)
    return {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-x264-params", keys};
  return {"-c:v",  "libx265",     "-preset",      "ultrafast",
          "-tune", "zerolatency", "-x265-params", keys + ":open-gop=0:log-level=error"};
}

}  // namespace

QavraVideoEncodedFrame encoded_frame(QavraMediaCodec codec, std::string_view bytes, std::int64_t pts_us) {
  return {.codec = codec,
          .bitstream_format = bitstream_of(codec),
          .pts_us = pts_us,
          .data = reinterpret_cast<const std::uint8_t*>(bytes.data()),
          .size = bytes.size()};
}

std::vector<std::string> scene(const PictureShape& shape, int count) {
  return raw_pictures(scene_input(shape.width, shape.height, count), shape);
}

// The image2 muxer writes each encoded packet to a file of its own, named from 0 up, so file
// number and unit index agree. The caller's arguments come after the encoder's options and can add
// to them.
Clip::Clip(const ClipOptions& clip_options) : options(clip_options) {
  const TempDir directory;
  ffmpeg({scene_input(options.width, options.height, options.frames),
          encoder_options(options),
          options.arguments,
          {"-f", "image2", "-start_number", "0", directory / "%d"}});  // A file for each access unit.
  for (int i = 0; i < options.frames; ++i) units.push_back(read_file(directory / std::to_string(i)));
}

// With an interval of 30, frames 0, 30 and 60 are key frames; index 3 has the time 120,000 us. An
// index past the last unit throws.
QavraVideoEncodedFrame Clip::frame(std::size_t index) const {
  QavraVideoEncodedFrame frame = encoded_frame(options.codec, units.at(index), index * kFrameDurationUs);
  frame.width = options.width;
  frame.height = options.height;
  frame.key_frame = options.codec == kMjpeg || index % options.key_frame_interval == 0;
  return frame;
}

std::vector<std::string> Clip::pictures(QavraVideoPixelFormat format) const {
  return decode_with_ffmpeg(options.codec, units, {options.width, options.height, format});
}

std::vector<std::string> decode_with_ffmpeg(QavraMediaCodec codec, const std::vector<std::string>& units,
                                            const PictureShape& shape) {
  const TempDir directory;
  put_file(directory / "stream", std::accumulate(units.begin(), units.end(), std::string()));
  // The file name has no extension, so the format is named outright. Together with -xerror, the
  // explode setting turns damage that a decoder would conceal into a failure.
  const char* const format = codec == kH264 ? "h264" : codec == kH265 ? "hevc" : "mjpeg";
  return raw_pictures({"-err_detect", "explode", "-f", format, "-i", directory / "stream"}, shape);
}

std::string soft_scene(const PictureShape& shape) {
  const std::string source =
      "testsrc2=size=" + std::to_string(shape.width) + "x" + std::to_string(shape.height) + ",gblur=sigma=3";
  return raw_pictures({"-f", "lavfi", "-i", source, "-frames:v", "1"}, shape).at(0);
}

// djpeg does the decoding and the step to RGB; ffmpeg merely converts the result to the format in
// `shape`, whose size must be the JPEG's own.
std::string i420_with_djpeg(std::string_view jpeg, const PictureShape& shape) {
  const TempDir directory;
  put_file(directory / "picture.jpg", jpeg);
  put_file(directory / "picture.ppm", output_of({"djpeg", "-pnm", directory / "picture.jpg"}));
  return raw_pictures({"-i", directory / "picture.ppm"}, shape).at(0);
}

// Differs from i420_with_djpeg just in who decodes the JPEG to RGB, so a difference between the
// two results comes from that step.
std::string i420_with_ffmpeg(std::string_view jpeg, const PictureShape& shape) {
  const TempDir directory;
  put_file(directory / "picture.jpg", jpeg);
  // Through RGB, as a viewer shows it, and back the same way as djpeg's picture.
  put_file(directory / "picture.ppm", ffmpeg({{"-i", directory / "picture.jpg", "-f", "image2", "-c:v", "ppm", "-"}}));
  return raw_pictures({"-i", directory / "picture.ppm"}, shape).at(0);
}

}  // namespace qavra::test
