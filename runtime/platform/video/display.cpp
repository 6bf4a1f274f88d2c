#include "platform/video/display.h"

#include <sys/socket.h>
#include <xcb/shm.h>

#include <span>

namespace qavra::platform {
namespace {

bool is_bgra(const xcb_render_pictforminfo_t& format) {
  const xcb_render_directformat_t& bits = format.direct;
  return format.type == XCB_RENDER_PICT_TYPE_DIRECT && format.depth == 32 && bits.alpha_mask == 0xff &&
         bits.alpha_shift == 24 && bits.red_shift == 16 && bits.green_shift == 8 && bits.blue_shift == 0;
}

xcb_render_pictformat_t format_of_visual(const xcb_render_query_pict_formats_reply_t* formats, xcb_visualid_t visual) {
  for (auto screen = xcb_render_query_pict_formats_screens_iterator(formats); screen.rem > 0;
       xcb_render_pictscreen_next(&screen)) {
    for (auto depth = xcb_render_pictscreen_depths_iterator(screen.data); depth.rem > 0;
         xcb_render_pictdepth_next(&depth)) {
      for (const auto& entry : std::span(xcb_render_pictdepth_visuals(depth.data), depth.data->num_visuals)) {
        if (entry.visual == visual) return entry.format;
      }
    }
  }
  return XCB_NONE;
}

}  // namespace

std::unique_ptr<Display> Display::open() {
  auto display = std::make_unique<Display>();
  int screen_number = 0;
  display->connection_.reset(xcb_connect(nullptr, &screen_number));
  if (xcb_connection_has_error(display->connection())) return nullptr;

  const xcb_setup_t* const setup = xcb_get_setup(display->connection());
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  display->screen_ = screens.data;

  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || !display->find_formats()) return nullptr;
  display->offers_shared_memory_ = display->can_share_memory();
  return display;
}

Rect Display::visible_frame() const {
  struct WorkArea {
    std::uint32_t left, top, width, height;
  };
  WorkArea area{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};

  const auto request = xcb_get_property(connection(), false, screen_->root, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 0,
                                        sizeof area / sizeof area.left);
  const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection(), request, nullptr));
  if (reply && xcb_get_property_value_length(reply.get()) == sizeof area) {
    area = *static_cast<const WorkArea*>(xcb_get_property_value(reply.get()));
  }
  Rect frame{.x = 1.0 * area.left, .width = 1.0 * area.width, .height = 1.0 * area.height};
  frame.y = screen_->height_in_pixels - frame.height - area.top;
  return frame;
}

xcb_atom_t Display::atom(std::string_view name) const {
  const auto request = xcb_intern_atom(connection(), false, name.size(), name.data());
  const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection(), request, nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

bool Display::succeeded(xcb_void_cookie_t request) const {
  const XcbReply<xcb_generic_error_t> error(xcb_request_check(connection(), request));
  return !error && !xcb_connection_has_error(connection());
}

bool Display::has_extension(xcb_extension_t& extension) const {
  const xcb_query_extension_reply_t* const data = xcb_get_extension_data(connection(), &extension);
  return data && data->present;
}

bool Display::find_formats() {
  if (!has_extension(xcb_render_id)) return false;
  const XcbReply<xcb_render_query_pict_formats_reply_t> formats(
      xcb_render_query_pict_formats_reply(connection(), xcb_render_query_pict_formats(connection()), nullptr));
  if (!formats) return false;

  for (const auto& format : std::span(xcb_render_query_pict_formats_formats(formats.get()), formats->num_formats)) {
    if (is_bgra(format)) image_format_ = format.id;
  }
  window_format_ = format_of_visual(formats.get(), screen_->root_visual);
  return image_format_ != XCB_NONE && window_format_ != XCB_NONE;
}

/// The memory travels as a file descriptor, which takes a local socket and MIT-SHM 1.2.
bool Display::can_share_memory() const {
  int domain = AF_UNSPEC;
  socklen_t size = sizeof domain;
  getsockopt(xcb_get_file_descriptor(connection()), SOL_SOCKET, SO_DOMAIN, &domain, &size);
  if (domain != AF_UNIX || !has_extension(xcb_shm_id)) return false;

  const XcbReply<xcb_shm_query_version_reply_t> version(
      xcb_shm_query_version_reply(connection(), xcb_shm_query_version(connection()), nullptr));
  return version && (version->major_version > 1 || version->minor_version >= 2);
}

}  // namespace qavra::platform
