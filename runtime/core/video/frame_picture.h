#pragma once

#include "platform/video/picture.h"
#include "video/frame_rules.h"

namespace qavra::video {

/// A frame that has passed is_valid_frame_layout, as the platform layer takes it.
inline platform::Picture picture_of(const QavraVideoPixelFrame& frame) {
  constexpr AVPixelFormat kFormats[] = {AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_RGBA};
  platform::Picture picture{
      .shape = {static_cast<int>(frame.width), static_cast<int>(frame.height), kFormats[frame.pixel_format]}};
  for (std::uint32_t plane = 0; plane < frame.plane_count; ++plane) {
    picture.planes[plane] = frame.planes[plane];
    picture.strides[plane] = static_cast<int>(frame.strides[plane]);
  }
  return picture;
}

}  // namespace qavra::video
