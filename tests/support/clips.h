/// Video made and read by the ffmpeg command, as the independent party in tests of our codecs and pipelines.
#pragma once

#include <string>
#include <vector>

#include "support/pictures.h"
#include "support/process.h"

namespace qavra::test {

constexpr QavraMediaCodec kH264 = QAVRA_MEDIA_CODEC_H264;
constexpr QavraMediaCodec kH265 = QAVRA_MEDIA_CODEC_H265;
constexpr QavraMediaCodec kMjpeg = QAVRA_MEDIA_CODEC_MJPEG;

constexpr QavraVideoBitstreamFormat bitstream_of(QavraMediaCodec codec) {
  return codec - kH264 + QAVRA_VIDEO_BITSTREAM_FORMAT_H264_ANNEXB;
}

/// A frame that borrows `bytes`, and leaves its size open.
QavraVideoEncodedFrame encoded_frame(QavraMediaCodec codec, std::string_view bytes, std::int64_t pts_us = 0);

/// Consecutive pictures of a moving test scene, packed. The width and height must be even.
std::vector<std::string> scene(const PictureShape& shape, int count);

struct ClipOptions {
  QavraMediaCodec codec = kH264;
  std::uint32_t width = 320;
  std::uint32_t height = 180;
  int frames = 10;
  int key_frame_interval = 30;
  Command arguments;  ///< More of ffmpeg's output options.
};

/// That scene, encoded without reordering. Each key frame carries its parameter sets.
struct Clip {
  static constexpr std::int64_t kFrameDurationUs = 40'000;

  explicit Clip(const ClipOptions& clip_options);

  /// Access unit `index`, with its size, key-frame flag and time.
  QavraVideoEncodedFrame frame(std::size_t index) const;
  /// What ffmpeg decodes it to, packed.
  std::vector<std::string> pictures(QavraVideoPixelFormat format = kI420) const;

  ClipOptions options;
  std::vector<std::string> units;
};

/// Throws if ffmpeg finds any fault in the stream, and if the pictures are not of that size.
std::vector<std::string> decode_with_ffmpeg(QavraMediaCodec codec, const std::vector<std::string>& units,
                                            const PictureShape& shape);

/// The test scene, blurred: a picture whose colours change softly, as a photograph's do. On it the ways in which
/// readers fill in 4:2:0 chroma hardly differ.
std::string soft_scene(const PictureShape& shape);

/// A JPEG file as an independent reader shows it, brought back to packed I420 by ffmpeg. djpeg stands for the readers
/// that know only JFIF.
std::string i420_with_djpeg(std::string_view jpeg, const PictureShape& shape);
std::string i420_with_ffmpeg(std::string_view jpeg, const PictureShape& shape);

}  // namespace qavra::test
