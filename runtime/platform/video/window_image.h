#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/video/display.h"
#include "platform/video/mapping.h"

namespace qavra::platform {

/// X11 keeps coordinates in 16 bits, with a sign.
constexpr int kLargestCoordinate = INT16_MAX;

/// Borrowed pixels with the bytes R, G, B, A, in rows without padding.
struct RgbaImage {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// A picture kept in the X server, which scales it when drawing and can redraw it without us. Only on the UI thread.
class WindowImage {
 public:
  /// Empty on failure.
  static std::unique_ptr<WindowImage> create(const Display& display, std::uint32_t width, std::uint32_t height);

  WindowImage(const Display& display, std::uint16_t width, std::uint16_t height);
  WindowImage(const WindowImage&) = delete;
  WindowImage& operator=(const WindowImage&) = delete;
  ~WindowImage();

  bool has_size_of(const RgbaImage& image) const { return image.width == width_ && image.height == height_; }

  /// Replaces the content by an image of the same size.
  bool upload(const RgbaImage& image);

  /// Draws the picture stretched over `place`, which may reach beyond the target's `bounds`.
  bool draw(xcb_render_picture_t target, const Size& bounds, const Rect& place);

 private:
  std::size_t stride() const;
  bool create_picture();
  void attach_shared_memory();
  bool upload_through_socket(const RgbaImage& image);

  const Display& display_;
  xcb_connection_t* const connection_;
  const std::uint16_t width_;
  const std::uint16_t height_;
  const xcb_pixmap_t pixmap_;
  const xcb_gcontext_t graphics_;
  const xcb_render_picture_t picture_;
  const std::uint32_t segment_;
  Mapping shared_pixels_;             // Empty if the server does not share memory with us;
  std::vector<std::uint8_t> pixels_;  // then these are sent over the socket.
};

}  // namespace qavra::platform
