#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/pictures.h"
#include "support/process.h"
#include "support/scoped_env.h"

struct xcb_connection_t;

namespace qavra::test {

/// A window as the server sees it: the origin is the screen's top left corner.
struct XWindow {
  std::uint32_t id;
  std::string title;
  int x, y, width, height;
};

/// A private X server without a window manager, named by DISPLAY for as long as it lives.
class XServer {
 public:
  static constexpr int kWidth = 1440;
  static constexpr int kHeight = 900;

  /// `arguments` are more of Xvfb's.
  explicit XServer(const Command& arguments = {});
  ~XServer();

  /// The value of DISPLAY.
  const std::string& display() const { return display_; }

  /// The top-level windows that are showing, bottom to top.
  std::vector<XWindow> windows() const;

  /// The colour on the screen at a point of the window.
  Rgb colour_at(const XWindow& window, int x, int y) const;
  /// What the screen shows in the window's place, as packed RGBA.
  std::string pixels(const XWindow& window) const;

  // What a window manager would do.
  void resize(const XWindow& window, int width, int height);
  void hide_and_show(const XWindow& window);
  void press_close_button(const XWindow& window);
  void reserve_top_of_screen(int rows);

  /// Ends the server at once.
  void crash();

 private:
  std::uint32_t atom(const std::string& name) const;

  Process process_;
  std::string display_;
  std::optional<ScopedEnv> variable_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
};

}  // namespace qavra::test
