/*
 * Turns FFmpeg frames into plain picture views, allocates frames and copies pixels between views.
 * A view of a newly allocated frame has the shape that was asked for, except that a YUVJ format
 * comes back as its plain layout with the full range set.
 */
#include "platform/video/picture.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>

namespace qavra::platform {
namespace {

constexpr int kRowAlignment = 64;

/// The scaler wants the range apart from the layout, and warns about the formats that name both.
AVPixelFormat without_range(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    default: return format;
  }
}

}  // namespace

Picture view_of(const AVFrame& frame) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  const AVPixelFormat layout = without_range(format);
  // Either sign is enough: YUVJ420P becomes YUV420P in full range even if the frame leaves
  // color_range unset.
  const bool full_range = layout != format || frame.color_range == AVCOL_RANGE_JPEG;
  Picture picture{.shape = {frame.width, frame.height, layout, full_range}, .padded = true};
  std::copy_n(frame.data, picture.planes.size(), picture.planes.begin());
  std::copy_n(frame.linesize, picture.strides.size(), picture.strides.begin());
  return picture;
}

ffmpeg::Frame allocate_frame(const PictureShape& shape) {
  ffmpeg::Frame frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->width = shape.width;
  frame->height = shape.height;
  frame->format = shape.format;
  if (shape.full_range) frame->color_range = AVCOL_RANGE_JPEG;
  // Pads rows to a multiple of 64 bytes, so go by the stride: 100 BGRA pixels fill 400 bytes of a
  // 448-byte row.
  if (av_frame_get_buffer(frame.get(), kRowAlignment) < 0) return nullptr;
  return frame;
}

void copy_picture(const Picture& from, const Picture& to) {
  const std::uint8_t* from_planes[] = {from.planes[0], from.planes[1], from.planes[2], from.planes[3]};
  auto to_planes = to.planes;
  auto to_strides = to.strides;
  // The shape of `from` governs both sides, so `to` needs room for all of it.
  av_image_copy(to_planes.data(), to_strides.data(), from_planes, from.strides.data(), from.shape.format,
                from.shape.width, from.shape.height);
}

}  // namespace qavra::platform
