#pragma once

#include <qavra/media.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qavra::test {

constexpr QavraVideoPixelFormat kI420 = QAVRA_VIDEO_PIXEL_FORMAT_I420;
constexpr QavraVideoPixelFormat kNv12 = QAVRA_VIDEO_PIXEL_FORMAT_NV12;
constexpr QavraVideoPixelFormat kRgba = QAVRA_VIDEO_PIXEL_FORMAT_RGBA8888;

struct Rgb {
  int r, g, b;

  /// Within what a trip through YUV and a codec may cost.
  bool is_near(const Rgb& other, int tolerance = 12) const;
};

std::ostream& operator<<(std::ostream& out, const Rgb& colour);

/// The colours of Picture::quadrants: top left, top right, bottom left, bottom right.
constexpr std::array<Rgb, 4> kQuadrants = {{{220, 30, 30}, {30, 200, 30}, {30, 30, 220}, {230, 230, 40}}};

struct PictureShape {
  std::uint32_t width;
  std::uint32_t height;
  QavraVideoPixelFormat format = kI420;

  std::size_t packed_size() const;
};

/// A picture that owns its planes; copies share them. Each plane ends with its last pixel, right before an
/// inaccessible page: that also catches the overruns of hand-written vector code, which sanitizers do not see.
class Picture {
 public:
  /// Every byte is `fill`, the `row_padding` bytes between the rows too.
  explicit Picture(const PictureShape& shape, std::uint32_t row_padding = 0, std::uint8_t fill = 0xcd);

  static Picture from_packed(const PictureShape& shape, std::string_view bytes, std::uint32_t row_padding = 0);
  static Picture quadrants(const PictureShape& shape, std::uint32_t row_padding = 0);

  QavraVideoPixelFrame frame(std::int64_t pts_us = 0) const;
  std::string packed() const;
  bool padding_is_untouched() const;

 private:
  QavraVideoPixelFrame frame_{};
  std::uint8_t fill_;
  std::vector<std::shared_ptr<void>> mappings_;
};

/// The visible bytes of a frame, plane after plane, as ffmpeg's raw video has them.
std::string packed(const QavraVideoPixelFrame& frame);

/// The colour of one pixel of a frame in any format.
Rgb colour_at(const QavraVideoPixelFrame& frame, std::uint32_t x, std::uint32_t y);

/// In dB. Infinite for equal bytes, 0 for different sizes or none.
double psnr(std::string_view a, std::string_view b);

}  // namespace qavra::test
