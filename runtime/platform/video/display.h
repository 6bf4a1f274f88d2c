#pragma once

#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "foundation/ownership.h"

namespace qavra::platform {

struct Size {
  double width = 0;
  double height = 0;
};

/// On a screen the origin is the bottom left corner.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const Rect&) const = default;
};

/// Owns a reply, event or error of XCB.
template <typename T>
using XcbReply = Owned<T, std::free>;

/// A connection to the X server that DISPLAY names. Once the server is gone, requests fail harmlessly.
/// Only on the UI thread.
class Display {
 public:
  /// Empty if there is no server, or one without the RENDER extension.
  static std::unique_ptr<Display> open();

  /// The part of the screen that panels and docks leave free.
  Rect visible_frame() const;

  xcb_connection_t* connection() const { return connection_.get(); }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_render_pictformat_t window_format() const { return window_format_; }
  /// 32-bit pixels with the bytes B, G, R, A.
  xcb_render_pictformat_t image_format() const { return image_format_; }
  bool offers_shared_memory() const { return offers_shared_memory_; }

  xcb_atom_t atom(std::string_view name) const;

  /// Waits until the server has carried out a checked request, and with it all earlier ones.
  bool succeeded(xcb_void_cookie_t request) const;

 private:
  bool has_extension(xcb_extension_t& extension) const;
  bool find_formats();
  bool can_share_memory() const;

  Owned<xcb_connection_t, xcb_disconnect> connection_;
  const xcb_screen_t* screen_ = nullptr;
  xcb_render_pictformat_t window_format_ = XCB_NONE;
  xcb_render_pictformat_t image_format_ = XCB_NONE;
  bool offers_shared_memory_ = false;
};

}  // namespace qavra::platform
