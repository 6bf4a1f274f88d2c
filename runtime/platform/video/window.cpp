/*
 * Puts one image into an X11 window and keeps it there through exposure and resizing. create()
 * makes the server-side window and its render picture, then has the UI thread call pump_events()
 * for the connection's descriptor. set_image() only fills image_; drawing happens in display(),
 * which callers use directly and pump_events() runs after an expose or configure event. Both ways
 * rely on bounds_, which starts as the requested size and follows whatever size the window is
 * really given.
 */
#include "platform/video/window.h"

#include <algorithm>
#include <cmath>

#include "platform/video/ui_thread.h"

namespace qavra::platform {
namespace {

/// The WM_NORMAL_HINTS property, as ICCCM 4.1.2.3 lays it out.
struct SizeHints {
  enum : std::int32_t { kUserPosition = 1, kUserSize = 2, kMinSize = 16, kMaxSize = 32, kGravity = 512 };

  std::int32_t flags = kUserPosition | kUserSize | kMinSize | kMaxSize | kGravity;
  std::int32_t x, y, width, height;
  std::int32_t min_width, min_height, max_width, max_height;
  // No flag announces these eight words, but they hold gravity in its place: 1 + 4 + 4 + 8 + 1
  // makes the 18 words that create_window() sends.
  std::int32_t unused[8] = {};
  std::int32_t gravity = XCB_GRAVITY_STATIC;  // The position is that of the content, not of the decorations.
};

std::int32_t to_coordinate(double value, double lowest) {
  // Clamping comes first, so the cast cannot overflow; a width of 0.3 becomes 1, as X11 refuses
  // empty windows.
  return static_cast<std::int32_t>(std::lround(std::clamp<double>(value, lowest, kLargestCoordinate)));
}

// `content` counts y from the bottom: on a screen 1080 high, y = 100 and height 300 give the X11
// top 1080 - 100 - 300 = 680.
SizeHints place_on_screen(const Rect& content, const xcb_screen_t& screen) {
  SizeHints hints{};
  hints.width = hints.min_width = hints.max_width = to_coordinate(content.width, 1);
  hints.height = hints.min_height = hints.max_height = to_coordinate(content.height, 1);
  hints.x = to_coordinate(content.x, -kLargestCoordinate);
  // X11 counts from the top, and a window that began above the screen could not be dragged back.
  hints.y = to_coordinate(screen.height_in_pixels - content.y - content.height, 0);
  return hints;
}

}  // namespace

std::unique_ptr<Window> Window::create(std::unique_ptr<Display> display, const Rect& content, Layout layout) {
  auto window = std::make_unique<Window>(std::move(display), layout);
  if (!window->create_window(content)) return nullptr;
  // The raw pointer stays valid when the unique_ptr moves, and the destructor ends the watch
  // before any member goes.
  UiThread::instance().watch(window->descriptor_, [self = window.get()] { return self->pump_events(); });
  return window;
}

Window::Window(std::unique_ptr<Display> display, Layout layout)
    : display_(std::move(display)),
      connection_(display_->connection()),
      descriptor_(xcb_get_file_descriptor(connection_)),
      layout_(layout),
      window_(xcb_generate_id(connection_)),
      picture_(xcb_generate_id(connection_)),
      close_request_(display_->atom("WM_DELETE_WINDOW")) {}

Window::~Window() {
  UiThread::instance().unwatch(descriptor_);
  // The server frees all else when the connection ends, but the window is to be gone when this returns.
  display_->succeeded(xcb_destroy_window_checked(connection_, window_));
}

bool Window::create_window(const Rect& content) {
  const xcb_screen_t& screen = display_->screen();
  const SizeHints hints = place_on_screen(content, screen);
  bounds_ = {1.0 * hints.width, 1.0 * hints.height};

  const std::uint32_t attributes[] = {screen.black_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen.root, hints.x, hints.y, hints.width,
                    hints.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen.root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, attributes);
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                      sizeof hints / sizeof hints.flags, &hints);
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, display_->atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1,
                      &close_request_);
  // Only this last request is checked, yet it also catches a failed window creation, because a
  // picture needs an existing drawable.
  return display_->succeeded(
      xcb_render_create_picture_checked(connection_, picture_, window_, display_->window_format(), 0, nullptr));
}

void Window::set_property(xcb_atom_t name, xcb_atom_t type, std::string_view text) {
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, name, type, 8, text.size(), text.data());
}

void Window::set_title(std::string_view title) {
  const xcb_atom_t utf8 = display_->atom("UTF8_STRING");
  set_property(display_->atom("_NET_WM_NAME"), utf8, title);
  set_property(XCB_ATOM_WM_NAME, utf8, title);
}

bool Window::show() {
  const std::uint32_t stacking = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &stacking);
  return display_->succeeded(xcb_map_window_checked(connection_, window_));
}

bool Window::set_image(const RgbaImage& image) {
  if (!image_ || !image_->has_size_of(image)) {
    // A failed create leaves image_ empty; display() then draws nothing and still returns true,
    // and the next set_image() tries again.
    image_ = WindowImage::create(*display_, image.width, image.height);
    image_size_ = {1.0 * image.width, 1.0 * image.height};
  }
  return image_ && image_->upload(image);
}

bool Window::display() {
  const std::optional<Rect> place = image_ ? layout_(bounds_, image_size_) : std::nullopt;
  return !place || image_->draw(picture_, bounds_, *place);
}

bool Window::pump_events() {
  // Drawing waits for the server, and may so read further events.
  for (bool damaged = true; damaged;) {
    damaged = false;
    while (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(connection_)}) damaged |= handle_event(*event);
    // Events read during the draw wait in XCB's queue and do not make the descriptor readable
    // again, so the loop polls once more before it returns.
    if (damaged) display();
  }
  return !xcb_connection_has_error(connection_);
}

/// Says whether the content must be drawn again.
bool Window::handle_event(const xcb_generic_event_t& event) {
  // Window managers send configure notices and close requests with this bit set, so it must be
  // masked out before the switch.
  constexpr std::uint8_t kSentByClient = 0x80;
  switch (event.response_type & ~kSentByClient) {
    case XCB_EXPOSE: return true;
    case XCB_CONFIGURE_NOTIFY: {  // Tiling window managers resize even a window of a fixed size.
      const auto& change = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
      bounds_ = {1.0 * change.width, 1.0 * change.height};
      return true;
    }
    case XCB_CLIENT_MESSAGE:
      if (reinterpret_cast<const xcb_client_message_event_t&>(event).data.data32[0] == close_request_) {
        xcb_unmap_window(connection_, window_);
        // Nothing waits for an answer here, so without the flush the unmap could stay in the
        // output buffer.
        xcb_flush(connection_);
      }
      return false;
    default: return false;
  }
}

}  // namespace qavra::platform
