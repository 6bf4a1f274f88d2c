/// Which video frames and formats are valid. Pure functions, called before any byte of a frame is touched.
#pragma once

#include <qavra/media.h>

#include <cstdint>

namespace qavra::video {

constexpr bool qavra_video_processing_is_supported_pixel_format(QavraVideoPixelFormat format) {
  return format >= QAVRA_VIDEO_PIXEL_FORMAT_I420 && format <= QAVRA_VIDEO_PIXEL_FORMAT_RGBA8888;
}

/// 0 for an unsupported format.
constexpr std::uint32_t qavra_video_processing_expected_plane_count(QavraVideoPixelFormat format) {
  return qavra_video_processing_is_supported_pixel_format(format) ? QAVRA_VIDEO_MAX_PLANES - format : 0;
}

/// What a configuration may name: a supported format, or the default.
constexpr bool is_configurable_pixel_format(QavraVideoPixelFormat format) {
  return format == QAVRA_VIDEO_PIXEL_FORMAT_DEFAULT || qavra_video_processing_is_supported_pixel_format(format);
}

constexpr QavraVideoPixelFormat or_i420(QavraVideoPixelFormat format) {
  return format == QAVRA_VIDEO_PIXEL_FORMAT_DEFAULT ? QAVRA_VIDEO_PIXEL_FORMAT_I420 : format;
}

/// Whether the bitstream format is the one that belongs to the video codec.
constexpr bool is_valid_codec_pair(QavraMediaCodec codec, QavraVideoBitstreamFormat bitstream) {
  return (codec == QAVRA_MEDIA_CODEC_H264 && bitstream == QAVRA_VIDEO_BITSTREAM_FORMAT_H264_ANNEXB) ||
         (codec == QAVRA_MEDIA_CODEC_H265 && bitstream == QAVRA_VIDEO_BITSTREAM_FORMAT_H265_ANNEXB) ||
         (codec == QAVRA_MEDIA_CODEC_MJPEG && bitstream == QAVRA_VIDEO_BITSTREAM_FORMAT_MJPEG_JFIF);
}

inline bool is_valid_encoded_frame(const QavraVideoEncodedFrame* frame) {
  return frame && frame->data && frame->size != 0 && is_valid_codec_pair(frame->codec, frame->bitstream_format);
}

/// The visible part of a plane. A tightly packed plane has `row_bytes` as its stride.
struct PlaneExtent {
  std::uint64_t row_bytes = 0;
  std::uint64_t rows = 0;
};

/// `plane` must be one that the frame's pixel format has.
PlaneExtent plane_extent(const QavraVideoPixelFrame& frame, std::uint32_t plane);

/// Whether a frame has a size, a supported format with its number of planes, and planes that each hold all their rows
/// at their stride. The last row needs no padding. False for NULL.
bool is_valid_frame_layout(const QavraVideoPixelFrame* frame);

/// The rule of the outputs, which hand a frame on to whoever reads its rows: no field is missing, and each plane of its
/// format holds all its rows, as above. Planes beyond those of the format are let through.
bool is_renderable_frame(const QavraVideoPixelFrame* frame);

/// No field is missing, whatever the planes hold.
bool is_complete_frame(const QavraVideoPixelFrame* frame);

}  // namespace qavra::video
