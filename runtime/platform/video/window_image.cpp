/*
 * Holds an image in an X server pixmap and lets the server's render extension stretch it onto a
 * target. create() insists on the pixmap and its picture but treats shared memory as an extra:
 * whether shared_pixels_ is set decides if upload() copies into memory that the server reads or
 * sends strips through the socket. Either way the pixmap gets the new content, and draw() only
 * sends a transform and a composite request, without touching pixels.
 */
#include "platform/video/window_image.h"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cmath>

#include "foundation/file.h"
#include "platform/video/pixel_buffer.h"

namespace qavra::platform {
namespace {

constexpr std::uint8_t kDepth = 32;
constexpr std::string_view kFilter = "bilinear";
/// With the request's header this fits the 256 KiB that every server takes, and holds a row of the widest picture.
constexpr std::size_t kLargestStripBytes = 250 * 1024;

// Render uses 16.16 fixed point: 0.5 becomes 32768.
xcb_render_fixed_t to_fixed(double value) { return static_cast<xcb_render_fixed_t>(std::lround(value * 65536)); }

}  // namespace

std::unique_ptr<WindowImage> WindowImage::create(const Display& display, std::uint32_t width, std::uint32_t height) {
  // Checked before the constructor narrows both to 16 bits, where 70000 would turn into 4464.
  if (width > kLargestCoordinate || height > kLargestCoordinate) return nullptr;
  auto image = std::make_unique<WindowImage>(display, width, height);
  if (!image->create_picture()) return nullptr;
  if (display.offers_shared_memory()) image->attach_shared_memory();
  return image;
}

WindowImage::WindowImage(const Display& display, std::uint16_t width, std::uint16_t height)
    : display_(display),
      connection_(display.connection()),
      width_(width),
      height_(height),
      pixmap_(xcb_generate_id(connection_)),
      graphics_(xcb_generate_id(connection_)),
      picture_(xcb_generate_id(connection_)),
      segment_(xcb_generate_id(connection_)) {}

WindowImage::~WindowImage() {
  // shared_pixels_ is set only after a successful attach, so it also tells whether there is a
  // segment to detach.
  if (shared_pixels_) xcb_shm_detach(connection_, segment_);
  xcb_render_free_picture(connection_, picture_);
  xcb_free_gc(connection_, graphics_);
  xcb_free_pixmap(connection_, pixmap_);
}

std::size_t WindowImage::stride() const { return width_ * kBytesPerPixel; }

bool WindowImage::create_picture() {
  xcb_create_pixmap(connection_, kDepth, pixmap_, display_.screen().root, width_, height_);
  xcb_create_gc(connection_, graphics_, pixmap_, 0, nullptr);
  const std::uint32_t repeat = XCB_RENDER_REPEAT_PAD;  // Or the filter would blend black into the edges.
  xcb_render_create_picture(connection_, picture_, pixmap_, display_.image_format(), XCB_RENDER_CP_REPEAT, &repeat);
  // Fails as well if the pixmap or the picture could not be made, so one check covers both.
  return display_.succeeded(
      xcb_render_set_picture_filter_checked(connection_, picture_, kFilter.size(), kFilter.data(), 0, nullptr));
}

void WindowImage::attach_shared_memory() {
  const std::size_t size = stride() * height_;
  const File memory(memfd_create("qavra-window", MFD_CLOEXEC));
  if (!memory || ftruncate(memory.descriptor(), static_cast<off_t>(size)) != 0) return;
  Mapping pixels = map_shared(memory.descriptor(), size);
  if (!pixels) return;

  // A duplicate is needed because `memory` closes its own descriptor too; the mapping outlives
  // both.
  const int given_away = fcntl(memory.descriptor(), F_DUPFD_CLOEXEC, 0);  // XCB closes it.
  // The server gets the segment read-only, which is enough for copying out of it.
  if (given_away >= 0 && display_.succeeded(xcb_shm_attach_fd_checked(connection_, segment_, given_away, true))) {
    shared_pixels_ = std::move(pixels);
  }
}

bool WindowImage::upload(const RgbaImage& image) {
  if (!shared_pixels_) return upload_through_socket(image);
  copy_swapping_red_and_blue(image.pixels, stride(), shared_pixels_.get(), stride(), width_, height_);
  // Waiting for the answer also frees the memory for the next image.
  return display_.succeeded(xcb_shm_put_image_checked(connection_, pixmap_, graphics_, width_, height_, 0, 0, width_,
                                                      height_, 0, 0, kDepth, XCB_IMAGE_FORMAT_Z_PIXMAP, false, segment_,
                                                      0));
}

bool WindowImage::upload_through_socket(const RgbaImage& image) {
  // A row 1280 pixels wide takes 5120 bytes, so a strip holds 256000 / 5120 = 50 rows; 720 rows go
  // out as 14 full strips and one of 20.
  const int strip_rows = static_cast<int>(kLargestStripBytes / stride());
  pixels_.resize(strip_rows * stride());
  for (int top = 0; top < height_; top += strip_rows) {
    const int rows = std::min(strip_rows, height_ - top);
    copy_swapping_red_and_blue(image.pixels + top * stride(), stride(), pixels_.data(), stride(), width_, rows);
    xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, graphics_, width_, rows, 0, top, 0, kDepth,
                  rows * stride(), pixels_.data());
  }
  // Nothing is awaited here, so the result speaks for the connection and not for the single
  // requests.
  return !xcb_connection_has_error(connection_);
}

bool WindowImage::draw(xcb_render_picture_t target, const Size& bounds, const Rect& place) {
  // The matrix leads from a point of the target to the point of the picture that is shown there.
  const double step_x = width_ / place.width;
  const double step_y = height_ / place.height;
  // For a picture 640 wide over x = 80 and width 1280, step_x is 0.5 and the offset -40: target
  // column 80 shows picture column 0, and column 1360 would show 640.
  xcb_render_set_picture_transform(connection_, picture_,
                                   {.matrix11 = to_fixed(step_x),
                                    .matrix13 = to_fixed(-place.x * step_x),
                                    .matrix22 = to_fixed(step_y),
                                    .matrix23 = to_fixed(-place.y * step_y),
                                    .matrix33 = to_fixed(1)});
  // The source operator replaces the target without blending, over all of its bounds and not just
  // `place`.
  return display_.succeeded(xcb_render_composite_checked(
      connection_, XCB_RENDER_PICT_OP_SRC, picture_, XCB_NONE, target, 0, 0, 0, 0, 0, 0,
      static_cast<std::uint16_t>(bounds.width), static_cast<std::uint16_t>(bounds.height)));
}

}  // namespace qavra::platform
