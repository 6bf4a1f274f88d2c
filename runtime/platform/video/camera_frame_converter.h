#pragma once

#include <linux/videodev2.h>

#include <optional>
#include <span>

#include "platform/video/scaler.h"

namespace qavra::platform {

/// The V4L2 pixel formats that can be delivered, the cheapest first.
constexpr std::uint32_t kCameraEncodings[] = {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG};

/// Turns the buffers that a V4L2 camera fills into NV12 pictures. One thread at a time.
class CameraFrameConverter {
 public:
  explicit CameraFrameConverter(const v4l2_pix_format& format) : format_(format) {}

  /// The picture lies in `buffer` itself if that is NV12, and is otherwise valid until the next call.
  /// Nothing for a short or broken frame.
  std::optional<Picture> convert(std::span<std::uint8_t> buffer);

 private:
  std::optional<Picture> view_raw(std::span<std::uint8_t> buffer) const;
  std::optional<Picture> decode_jpeg(std::span<const std::uint8_t> buffer);
  bool open_jpeg_decoder();

  const v4l2_pix_format format_;
  ffmpeg::CodecContext decoder_;
  ffmpeg::Packet packet_;
  ffmpeg::Frame decoded_;
  Scaler scaler_;
  ffmpeg::Frame nv12_;
};

}  // namespace qavra::platform
