/*
 * Runs Xvfb as a child process and drives it over an xcb connection, both to see what is on the
 * screen and to act in a window manager's place. The constructor learns the display number from
 * the child's output, publishes it in DISPLAY, then connects and keeps the root window, on which
 * the other methods build. Queries go through a helper that owns the reply, and changes through a
 * check that waits for the server's verdict and throws on an error.
 */
#include "support/x_server.h"

#include <xcb/xcb.h>

#include <csignal>
#include <span>
#include <stdexcept>

namespace qavra::test {
namespace {

Command xvfb_command(const Command& arguments) {
  const std::string screen = std::to_string(XServer::kWidth) + "x" + std::to_string(XServer::kHeight) + "x24";
  // Xvfb picks a free display by itself and writes its number to descriptor 1, its standard
  // output, where the constructor reads it. Without -noreset it would start afresh whenever its
  // last client left.
  Command command = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "-nocursor"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

/// Empty if the request failed, as it does for a window that has just gone.
template <typename Reply, typename Cookie>
std::shared_ptr<Reply> reply(Reply* (*fetch)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                             xcb_connection_t* connection, Cookie cookie) {
  // xcb allocates replies with malloc and leaves them to the caller. With no place given for an
  // error, a failure shows only as a null reply.
  return {fetch(connection, cookie, nullptr), std::free};
}

// Waits until the server has handled the request, so its effect is in place on return. The request
// must be of a "_checked" kind, or its error would go to the event queue instead.
void check(xcb_connection_t* connection, xcb_void_cookie_t request) {
  const std::shared_ptr<xcb_generic_error_t> error(xcb_request_check(connection, request), std::free);
  if (error) throw std::runtime_error("X error " + std::to_string(error->error_code));
}

}  // namespace

XServer::XServer(const Command& arguments) : process_(xvfb_command(arguments)) {
  const std::optional<std::string> number = process_.read_line();
  if (!number) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + *number;
  variable_.emplace("DISPLAY", display_);
  connection_ = xcb_connect(display_.c_str(), nullptr);
  // xcb_connect returns an object even when it fails, so the error has to be asked for.
  if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot connect to Xvfb");
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

XServer::~XServer() {
  xcb_disconnect(connection_);
  // A server that has already ended needs no signal.
  if (process_.wait(0ms)) return;
  process_.signal(SIGTERM);  // Lets it remove its socket.
  (void)process_.wait();
}

std::uint32_t XServer::atom(const std::string& name) const {
  // The false has the server create a name that it does not know yet, so the atom exists even
  // before any client has used it.
  return reply(xcb_intern_atom_reply, connection_, xcb_intern_atom(connection_, false, name.size(), name.data()))->atom;
}

std::vector<XWindow> XServer::windows() const {
  xcb_connection_t* const c = connection_;
  const auto tree = reply(xcb_query_tree_reply, c, xcb_query_tree(c, root_));
  // The root window lasts as long as the server, so a failure here is fatal, while one for a
  // single window below only skips that window.
  if (!tree) throw std::runtime_error("the X server is gone");
  std::vector<XWindow> found;
  for (const xcb_window_t id : std::span(xcb_query_tree_children(tree.get()), tree->children_len)) {
    const auto attributes = reply(xcb_get_window_attributes_reply, c, xcb_get_window_attributes(c, id));
    const auto place = reply(xcb_get_geometry_reply, c, xcb_get_geometry(c, id));
    // Reads up to 256 units of four bytes, 1024 bytes of title. A window without the property
    // still gets a reply, and is listed with an empty title.
    const auto name =
        reply(xcb_get_property_reply, c, xcb_get_property(c, false, id, atom("_NET_WM_NAME"), XCB_ATOM_ANY, 0, 256));
    if (!attributes || !place || !name || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    const std::string title(static_cast<const char*>(xcb_get_property_value(name.get())), name->value_len);
    found.push_back({id, title, place->x, place->y, place->width, place->height});
  }
  return found;
}

Rgb XServer::colour_at(const XWindow& window, int x, int y) const {
  const std::string pixel = pixels({.x = window.x + x, .y = window.y + y, .width = 1, .height = 1});
  // The mask undoes the sign of char: a byte of 200 may read as -56, and -56 & 0xff is 200 again.
  return {pixel[0] & 0xff, pixel[1] & 0xff, pixel[2] & 0xff};
}

std::string XServer::pixels(const XWindow& window) const {
  // Reads the root rather than the window, so whatever covers the window is in the picture. The
  // rectangle must lie within the screen.
  const auto request = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, window.x, window.y, window.width,
                                     window.height, UINT32_MAX);
  const auto image = reply(xcb_get_image_reply, connection_, request);
  if (!image) throw std::runtime_error("cannot read the screen there");
  std::string bytes(reinterpret_cast<const char*>(xcb_get_image_data(image.get())),
                    xcb_get_image_data_length(image.get()));
  // Pixels come as blue, green, red and an unused byte: 10 20 30 00 becomes 30 20 10 ff.
  for (char* pixel = bytes.data(); pixel != bytes.data() + bytes.size(); pixel += 4) {
    std::swap(pixel[0], pixel[2]);
    pixel[3] = '\xff';
  }
  return bytes;
}

void XServer::resize(const XWindow& window, int width, int height) {
  // The values must follow the order of the mask's bits, width before height.
  const int size[] = {width, height};
  check(connection_,
        xcb_configure_window_checked(connection_, window.id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size));
}

void XServer::hide_and_show(const XWindow& window) {
  check(connection_, xcb_unmap_window_checked(connection_, window.id));
  check(connection_, xcb_map_window_checked(connection_, window.id));
}

void XServer::press_close_button(const XWindow& window) {
  xcb_client_message_event_t event = {
      .response_type = XCB_CLIENT_MESSAGE, .format = 32, .window = window.id, .type = atom("WM_PROTOCOLS")};
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  // With an empty event mask the event goes to the client that created the window, which decides
  // for itself whether to close.
  check(connection_, xcb_send_event_checked(connection_, false, window.id, 0, reinterpret_cast<const char*>(&event)));
}

void XServer::reserve_top_of_screen(int rows) {
  // Left, top, width and height: 30 rows give 0, 30, 1440, 870. This only announces the area; no
  // window is moved.
  const int area[] = {0, rows, kWidth, kHeight - rows};
  check(connection_, xcb_change_property_checked(connection_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_WORKAREA"),
                                                 XCB_ATOM_CARDINAL, 32, std::size(area), area));
}

void XServer::crash() {
  process_.signal(SIGKILL);
  (void)process_.wait();
}

}  // namespace qavra::test
