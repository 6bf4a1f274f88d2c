#pragma once

#include <array>
#include <cstdint>

#include "foundation/ffmpeg.h"

namespace qavra::platform {

/// The size and pixel format of a picture, in FFmpeg's terms.
struct PictureShape {
  int width = 0;
  int height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  bool full_range = false;

  bool operator==(const PictureShape&) const = default;
};

/// A view of pixels that somebody else owns.
struct Picture {
  PictureShape shape;
  std::array<std::uint8_t*, 4> planes{};
  std::array<int, 4> strides{};
  /// FFmpeg allocated the planes, so they have the slack around each row that its vector code counts on.
  bool padded = false;
};

Picture view_of(const AVFrame& frame);

/// A frame with planes of this shape and no content yet. Empty on failure.
ffmpeg::Frame allocate_frame(const PictureShape& shape);

/// Copies between pictures of one shape, touching only the visible bytes of each row.
void copy_picture(const Picture& from, const Picture& to);

}  // namespace qavra::platform
