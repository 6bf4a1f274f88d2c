#include "platform/video/camera_frame_converter.h"

#include "platform/video/codec_device.h"

namespace qavra::platform {

std::optional<Picture> CameraFrameConverter::convert(std::span<std::uint8_t> buffer) {
  const auto source = format_.pixelformat == V4L2_PIX_FMT_MJPEG ? decode_jpeg(buffer) : view_raw(buffer);
  if (!source || format_.pixelformat == V4L2_PIX_FMT_NV12) return source;

  if (!nv12_)
    nv12_ = allocate_frame({static_cast<int>(format_.width), static_cast<int>(format_.height), AV_PIX_FMT_NV12});
  if (!nv12_ || !scaler_.convert(*source, view_of(*nv12_))) return std::nullopt;
  return view_of(*nv12_);
}

std::optional<Picture> CameraFrameConverter::view_raw(std::span<std::uint8_t> buffer) const {
  const bool nv12 = format_.pixelformat == V4L2_PIX_FMT_NV12;
  const std::uint64_t pixel_pairs = (format_.width + std::uint64_t{1}) / 2;
  const std::uint64_t row_bytes = pixel_pairs * (nv12 ? 2 : 4);
  const std::uint64_t stride = format_.bytesperline != 0 ? format_.bytesperline : row_bytes;
  const std::uint64_t chroma_rows = nv12 ? (format_.height + std::uint64_t{1}) / 2 : 0;
  if (row_bytes == 0 || format_.height == 0 || stride < row_bytes) return std::nullopt;
  if (buffer.size() / stride < format_.height + chroma_rows) return std::nullopt;

  Picture picture{.shape = {static_cast<int>(format_.width), static_cast<int>(format_.height), AV_PIX_FMT_YUYV422},
                  .planes = {buffer.data()},
                  .strides = {static_cast<int>(stride)}};
  if (nv12) {
    picture.shape.format = AV_PIX_FMT_NV12;
    picture.planes[1] = buffer.data() + stride * format_.height;
    picture.strides[1] = picture.strides[0];
  }
  return picture;
}

std::optional<Picture> CameraFrameConverter::decode_jpeg(std::span<const std::uint8_t> buffer) {
  if (buffer.empty() || (!decoder_ && !open_jpeg_decoder())) return std::nullopt;
  if (fill_packet(*packet_, buffer, 0) < 0 || avcodec_send_packet(decoder_.get(), packet_.get()) < 0 ||
      avcodec_receive_frame(decoder_.get(), decoded_.get()) < 0) {
    return std::nullopt;
  }
  return view_of(*decoded_);
}

bool CameraFrameConverter::open_jpeg_decoder() {
  ffmpeg::CodecContext decoder(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_MJPEG)));
  packet_.reset(av_packet_alloc());
  decoded_.reset(av_frame_alloc());
  if (!decoder || !packet_ || !decoded_ || avcodec_open2(decoder.get(), nullptr, nullptr) < 0) return false;
  decoder_ = std::move(decoder);
  return true;
}

}  // namespace qavra::platform
