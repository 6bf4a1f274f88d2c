/*
 * Copies frames into pictures that own their planes, and lends those planes out again as frames. A
 * picture from the pool is either shaped for the caller to fill or filled by a copy, and is given
 * back after use so that its vectors keep their capacity.
 */
#include "media/video_frames.h"

#include "video/frame_rules.h"

namespace qavra::media {
namespace {

// Leaves strides and planes alone, so entries past `plane_count` may be stale from an earlier use.
void describe(QavraMediaDecodedFrame& picture, const QavraVideoPixelFrame& frame, uint32_t plane_count) {
  picture.width = frame.width;
  picture.height = frame.height;
  picture.pixel_format = frame.pixel_format;
  picture.pts_us = frame.pts_us;
  picture.plane_count = plane_count;
}

}  // namespace

QavraMediaDecodedFrame PicturePool::take() {
  const std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  QavraMediaDecodedFrame picture = std::move(spares_.back());
  spares_.pop_back();
  return picture;
}

void PicturePool::give_back(QavraMediaDecodedFrame picture) {
  const std::lock_guard lock(mutex_);
  // With the spares full, the picture is simply freed on return.
  if (spares_.size() < kMostSpares) spares_.push_back(std::move(picture));
}

void shape_picture(QavraMediaDecodedFrame& picture, const QavraVideoPixelFrame& shape) {
  describe(picture, shape, video::qavra_video_processing_expected_plane_count(shape.pixel_format));
  for (uint32_t plane = 0; plane < picture.plane_count; ++plane) {
    const video::PlaneExtent extent = video::plane_extent(shape, plane);
    picture.strides[plane] = static_cast<uint32_t>(extent.row_bytes);
    // Rows of 1920 bytes and 1080 rows make 2,073,600 bytes. A reused buffer keeps its old
    // contents up to the new size.
    picture.planes[plane].resize(extent.row_bytes * extent.rows);
  }
}

bool copy_video_frame(const QavraVideoPixelFrame& frame, QavraMediaDecodedFrame& picture) {
  if (!video::is_complete_frame(&frame)) return false;
  describe(picture, frame, frame.plane_count);
  for (uint32_t plane = 0; plane < frame.plane_count; ++plane) {
    picture.strides[plane] = frame.strides[plane];
    // Copies the source's padding too, which is why its stride is kept.
    picture.planes[plane].assign(frame.planes[plane], frame.planes[plane] + frame.plane_bytes[plane]);
  }
  return true;
}

QavraVideoPixelFrame pixel_frame_of(QavraMediaDecodedFrame& picture) {
  QavraVideoPixelFrame frame{picture.width, picture.height, picture.pixel_format, picture.pts_us, picture.plane_count};
  for (uint32_t plane = 0; plane < picture.plane_count; ++plane) {
    // These pointers hold only until the picture is resized, reassigned or destroyed.
    frame.planes[plane] = picture.planes[plane].data();
    frame.strides[plane] = picture.strides[plane];
    frame.plane_bytes[plane] = picture.planes[plane].size();
  }
  return frame;
}

}  // namespace qavra::media
