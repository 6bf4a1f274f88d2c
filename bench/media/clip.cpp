/*
 * Makes a short H.264 clip that can be looped, by encoding a synthetic scene whose constant change
 * keeps the encoder at its target rate. One encoder and one scene run through two key frame
 * intervals: the first only lets the rate control settle, and the second becomes the clip. The
 * result is checked for its key frames and its bit rate, and a clip that fails either check is not
 * returned.
 */
#include "media/clip.h"

#include <cmath>
#include <functional>
#include <random>

#include "call/support.h"
#include "media/format.h"

namespace qavra::bench {
namespace {

constexpr std::uint32_t kLumaBytes = kWidth * kHeight;
constexpr double kRateTolerance = 0.1;

/// Grey squares, of which a few change with each picture.
class Mosaic {
 public:
  // The frame points into bytes_ and owns nothing, so it must be encoded before the next call
  // paints over it.
  QavraVideoPixelFrame next() {
    for (int i = 0; i < kChangesPerPicture; ++i) paint_square();
    // In NV12 a full plane of luma is followed by one of interleaved chroma with half as many rows
    // of the same width, hence equal strides but half the bytes.
    return {.width = kWidth,
            .height = kHeight,
            .pixel_format = QAVRA_VIDEO_PIXEL_FORMAT_NV12,
            .plane_count = 2,
            .planes = {bytes_.data(), bytes_.data() + kLumaBytes},
            .strides = {kWidth, kWidth},
            .plane_bytes = {kLumaBytes, kLumaBytes / 2}};
  }

 private:
  static constexpr int kChangesPerPicture = 200;
  static constexpr std::uint32_t kSide = 40;
  static constexpr std::uint8_t kGrey = 128;

  void paint_square() {
    // Stays below kWidth - 40, so that the whole square fits into the row; the same holds for the
    // height.
    const std::size_t left = random_() % (kWidth - kSide);
    const std::size_t top = random_() % (kHeight - kSide);
    const auto shade = static_cast<std::uint8_t>(random_());
    // Paints luma only. The chroma stays at 128, which is neutral, so every shade is a grey.
    for (std::size_t y = top; y < top + kSide; ++y) std::fill_n(&bytes_[y * kWidth + left], kSide, shade);
  }

  // Has the default seed, so each run paints the same squares.
  std::minstd_rand random_;
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(kLumaBytes * 3 / 2, kGrey);
};

Clip encode_interval(QavraVideoEncoder* encoder, Mosaic& scene) {
  Clip clip;
  std::vector<std::uint8_t> buffer(kLumaBytes);
  while (clip.size() < kKeyFrameInterval) {
    const QavraVideoPixelFrame picture = scene.next();
    QavraVideoEncodedFrame frame{};
    check(qavra_video_encoder_encode(encoder, &picture, buffer.data(), buffer.size(), &frame), "encode the clip");
    // The first picture must be a key frame and no other may be: a loop starts over at the first,
    // and a second one would mean that the interval is shorter than assumed.
    if (frame.key_frame != clip.empty()) throw std::runtime_error("the clip has a key frame out of place");
    // Copied, because the next picture is encoded into the same buffer.
    clip.emplace_back(frame.data, frame.data + frame.size);
  }
  return clip;
}

double kbps_of(const Clip& clip) {
  double bits = 0;
  for (const auto& frame : clip) bits += 8.0 * frame.size();
  // Total bits over the clip's playing time. At 30 pictures a second, 30 pictures of 12,500 bytes
  // are 3,000,000 bits in one second, or 3000 kbit/s.
  return bits * kFps / clip.size() / 1000;
}

}  // namespace

Clip make_clip() {
  const QavraVideoEncoderConfig config{
      QAVRA_MEDIA_CODEC_H264, QAVRA_VIDEO_BITSTREAM_FORMAT_H264_ANNEXB, kWidth, kHeight, kFps, kBitrateKbps};
  const auto encoder =
      make(std::bind_front(qavra_video_encoder_create, &config), qavra_video_encoder_destroy, "make an encoder");
  Mosaic scene;
  encode_interval(encoder.get(), scene);  // The rate control needs that long to find its level.
  // Goes on with the same encoder and scene, so it begins at the next key frame with the rate
  // already settled.
  Clip clip = encode_interval(encoder.get(), scene);
  if (const double kbps = kbps_of(clip); std::abs(kbps / kBitrateKbps - 1) > kRateTolerance) {
    throw std::runtime_error("the clip has " + std::to_string(kbps) + " kbit/s");
  }
  return clip;
}

}  // namespace qavra::bench
