/*
 * Allocates BGRA pixel buffers, and copies rows of pixels with red and blue exchanged, in batches
 * of four and then singly.
 */
#include "platform/video/pixel_buffer.h"

#include <array>
#include <bit>
#include <cstring>

namespace qavra::platform {
namespace {

constexpr auto kGreenAndAlpha = std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{0x00, 0xff, 0x00, 0xff});

/// A fixed count lets the compiler use vector instructions.
template <std::size_t Count>
void swap_pixels(const std::uint8_t* from, std::uint8_t* to) {
  std::uint32_t pixels[Count];
  std::memcpy(pixels, from, sizeof pixels);
  // Turning the word by 16 bits swaps bytes 0 and 2 in either byte order. The bytes 10 20 30 40
  // keep 20 and 40 in place and come out as 30 20 10 40.
  for (std::uint32_t& pixel : pixels) pixel = (pixel & kGreenAndAlpha) | std::rotl(pixel & ~kGreenAndAlpha, 16);
  std::memcpy(to, pixels, sizeof pixels);
}

}  // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::create(std::uint32_t width, std::uint32_t height) {
  ffmpeg::Frame frame = allocate_frame({static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGRA});
  return frame ? std::make_shared<PixelBuffer>(std::move(frame)) : nullptr;
}

void copy_swapping_red_and_blue(const std::uint8_t* from, std::size_t from_stride, std::uint8_t* to,
                                std::size_t to_stride, std::uint32_t width, std::uint32_t height) {
  constexpr std::size_t kBatch = 4;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* const in = from + y * from_stride;
    std::uint8_t* const out = to + y * to_stride;
    std::size_t x = 0;
    // A width of 10 takes two batches and leaves two pixels to the next loop. Adding to x, not
    // subtracting from the width, keeps widths below 4 from wrapping around.
    for (; x + kBatch <= width; x += kBatch) swap_pixels<kBatch>(in + x * kBytesPerPixel, out + x * kBytesPerPixel);
    for (; x < width; ++x) swap_pixels<1>(in + x * kBytesPerPixel, out + x * kBytesPerPixel);
  }
}

}  // namespace qavra::platform
