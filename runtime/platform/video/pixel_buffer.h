#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/video/picture.h"

namespace qavra::platform {

/// A counted picture of BGRA pixels. Its maker fills it; after that it is only read, from any thread.
class PixelBuffer {
 public:
  /// Empty on failure.
  static std::shared_ptr<PixelBuffer> create(std::uint32_t width, std::uint32_t height);

  explicit PixelBuffer(ffmpeg::Frame frame) : frame_(std::move(frame)) {}

  std::uint32_t width() const { return frame_->width; }
  std::uint32_t height() const { return frame_->height; }
  std::uint32_t stride() const { return frame_->linesize[0]; }
  const std::uint8_t* data() const { return frame_->data[0]; }
  std::uint8_t* data() { return frame_->data[0]; }
  Picture picture() { return view_of(*frame_); }

 private:
  ffmpeg::Frame frame_;
};

constexpr std::size_t kBytesPerPixel = 4;

/// Copies pixels with their first and third byte exchanged: RGBA becomes BGRA, and BGRA becomes RGBA.
void copy_swapping_red_and_blue(const std::uint8_t* from, std::size_t from_stride, std::uint8_t* to,
                                std::size_t to_stride, std::uint32_t width, std::uint32_t height);

}  // namespace qavra::platform
