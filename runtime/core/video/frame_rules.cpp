/*
 * Decides from a frame's description alone whether its planes can be read. The tests build on each
 * other: completeness first, then the room for the rows of each plane, then the exact plane count
 * and an int height.
 */
#include "video/frame_rules.h"

#include <climits>

namespace qavra::video {
namespace {

constexpr std::uint64_t half_rounded_up(std::uint64_t value) { return (value + 1) / 2; }

// Needs a non-zero height, or `rows - 1` would wrap. For plane 1 of a 1920x1080 I420 frame with
// stride 1024, the minimum is 1024 * 539 + 960 = 552896 bytes.
bool holds_all_rows(const QavraVideoPixelFrame& frame, std::uint32_t plane) {
  const PlaneExtent extent = plane_extent(frame, plane);
  const std::uint64_t stride = frame.strides[plane];
  // FFmpeg takes strides as int: a larger one would turn negative and lead out of the plane.
  return stride >= extent.row_bytes && stride <= INT_MAX &&
         frame.plane_bytes[plane] >= stride * (extent.rows - 1) + extent.row_bytes;
}

}  // namespace

PlaneExtent plane_extent(const QavraVideoPixelFrame& frame, std::uint32_t plane) {
  if (frame.pixel_format == QAVRA_VIDEO_PIXEL_FORMAT_RGBA8888) return {std::uint64_t{4} * frame.width, frame.height};
  if (plane == 0) return {frame.width, frame.height};
  // NV12 interleaves both chroma samples, so a width of 5 gives 3 positions and 6 bytes per row,
  // against 3 bytes in I420.
  const std::uint64_t samples_per_position = frame.pixel_format == QAVRA_VIDEO_PIXEL_FORMAT_NV12 ? 2 : 1;
  return {half_rounded_up(frame.width) * samples_per_position, half_rounded_up(frame.height)};
}

bool is_complete_frame(const QavraVideoPixelFrame* frame) {
  if (!frame || frame->width == 0 || frame->height == 0 || frame->plane_count == 0 ||
      frame->plane_count > QAVRA_VIDEO_MAX_PLANES ||
      !qavra_video_processing_is_supported_pixel_format(frame->pixel_format)) {
    return false;
  }
  for (std::uint32_t plane = 0; plane < frame->plane_count; ++plane) {
    if (!frame->planes[plane] || frame->strides[plane] == 0 || frame->plane_bytes[plane] == 0) return false;
  }
  return true;
}

bool is_renderable_frame(const QavraVideoPixelFrame* frame) {
  if (!is_complete_frame(frame)) return false;
  const std::uint32_t planes = qavra_video_processing_expected_plane_count(frame->pixel_format);
  if (frame->plane_count < planes) return false;
  for (std::uint32_t plane = 0; plane < planes; ++plane) {
    if (!holds_all_rows(*frame, plane)) return false;
  }
  return true;
}

bool is_valid_frame_layout(const QavraVideoPixelFrame* frame) {
  // The width needs no such test: plane 0 has at least `width` bytes per row, and its stride is
  // already limited to INT_MAX.
  return is_renderable_frame(frame) && frame->height <= INT_MAX &&
         frame->plane_count == qavra_video_processing_expected_plane_count(frame->pixel_format);
}

}  // namespace qavra::video
