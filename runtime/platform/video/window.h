#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/video/display.h"
#include "platform/video/window_image.h"

namespace qavra::platform {

/// A top-level window of a fixed size that shows one image. Its close button only hides it. Only on the UI thread.
class Window {
 public:
  /// Says where in a window of size `bounds` an image of size `image` goes, if anywhere.
  using Layout = std::optional<Rect> (*)(const Size& bounds, const Size& image);

  /// `content` is the place of the window on the screen, without its decorations. Empty on failure.
  static std::unique_ptr<Window> create(std::unique_ptr<Display> display, const Rect& content, Layout layout);

  Window(std::unique_ptr<Display> display, Layout layout);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  /// `title` is UTF-8.
  void set_title(std::string_view title);
  /// Puts the window on the screen, in front of the others.
  bool show();

  /// Takes a copy of the image.
  bool set_image(const RgbaImage& image);
  /// Draws the image, and returns when it is on the screen.
  bool display();

 private:
  bool create_window(const Rect& content);
  void set_property(xcb_atom_t name, xcb_atom_t type, std::string_view text);
  bool pump_events();
  bool handle_event(const xcb_generic_event_t& event);

  const std::unique_ptr<Display> display_;
  xcb_connection_t* const connection_;
  const int descriptor_;
  const Layout layout_;
  const xcb_window_t window_;
  const xcb_render_picture_t picture_;
  const xcb_atom_t close_request_;
  Size bounds_;
  Size image_size_;
  std::unique_ptr<WindowImage> image_;
};

}  // namespace qavra::platform
