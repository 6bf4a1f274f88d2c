#include "video/apple/presentation.h"

extern "C" {
#include <libavutil/avstring.h>
}

#include <algorithm>
#include <cmath>

#include "foundation/clock.h"
#include "platform/video/ui_thread.h"

namespace qavra::video {
namespace {

using platform::kBytesPerPixel;
using platform::Rect;

constexpr const char* kDefaultTitle = "QaVRA AV Video Sample";

void run_on_main_queue(const std::function<void()>& block) { platform::UiThread::instance().run(block); }

bool is_utf8(const std::string& text) {
  const auto* next = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* const end = next + text.size();
  for (std::int32_t code = 0; next != end;) {
    if (av_utf8_decode(&code, &next, end, 0) < 0) return false;
  }
  return true;
}

/// One of two slots that lie side by side in the middle of the screen.
Rect slot_rect(QavraVideoAppleVoutPlacement placement, const Rect& screen, double aspect) {
  constexpr double kShareOfHeight = 0.25;
  constexpr double kLeastHeight = 180;
  constexpr double kGap = 24;
  const double height = std::max(kShareOfHeight * screen.height, kLeastHeight);
  const double width = std::round(aspect * height);
  const double left = screen.x + std::max((screen.width - (2 * width + kGap)) / 2, 0.0);
  return {.x = placement == QAVRA_VIDEO_APPLE_VOUT_PLACEMENT_LEFT ? left : left + width + kGap,
          .y = screen.y + std::max((screen.height - height) / 2, 0.0),
          .width = width,
          .height = height};
}

/// Gives the microseconds that `work` took.
template <typename Work>
std::uint64_t timed(Work work) {
  const std::int64_t start = monotonic_time_us();
  work();
  return monotonic_time_us() - start;
}

}  // namespace

Rect window_content_rect(const QavraVideoAppleCoreVideoVoutOptions& options, const Rect& screen, std::uint32_t width,
                         std::uint32_t height) {
  constexpr double kDefaultOffset = 200;
  if (options.has_frame != 0 && options.width != 0 && options.height != 0) {
    return {1.0 * options.x, 1.0 * options.y, 1.0 * options.width, 1.0 * options.height};
  }
  if (options.placement != QAVRA_VIDEO_APPLE_VOUT_PLACEMENT_NONE) {
    return slot_rect(options.placement, screen, height != 0 ? 1.0 * width / height : 16.0 / 9);
  }
  return {kDefaultOffset, kDefaultOffset, 2.0 * width, 2.0 * height};
}

std::optional<Rect> aspect_fill_rect(const platform::Size& bounds, const platform::Size& image) {
  if (bounds.width <= 0 || bounds.height <= 0 || image.width <= 0 || image.height <= 0) return std::nullopt;
  const double scale = std::max(bounds.width / image.width, bounds.height / image.height);
  const double width = image.width * scale;
  const double height = image.height * scale;
  return Rect{(bounds.width - width) / 2, (bounds.height - height) / 2, width, height};
}

bool qavra_apple_core_video_ensure_window(QavraAppleCoreVideoPresentationState& state,
                                          const QavraVideoAppleCoreVideoVoutOptions& options, const std::string& title,
                                          std::uint32_t width, std::uint32_t height) {
  bool shown = false;
  run_on_main_queue([&] {
    std::unique_ptr<platform::Display> display = platform::Display::open();
    if (!display) return;
    const Rect content = window_content_rect(options, display->visible_frame(), width, height);
    auto window = platform::Window::create(std::move(display), content, aspect_fill_rect);
    if (!window) return;
    window->set_title(!title.empty() && is_utf8(title) ? title : kDefaultTitle);
    shown = window->show();
    if (shown) state.window = std::move(window);
  });
  return shown;
}

void qavra_apple_core_video_destroy_window(QavraAppleCoreVideoPresentationState& state) {
  run_on_main_queue([&] { state.window.reset(); });
}

void qavra_apple_core_video_flush_window_events() {
  run_on_main_queue([] { platform::UiThread::instance().pump_events(); });
}

bool qavra_apple_core_video_present_rgba(QavraAppleCoreVideoPresentationState& state, const std::uint8_t* rgba,
                                         std::uint32_t width, std::uint32_t height,
                                         QavraAppleCoreVideoPresentationTiming& timing) {
  if (!rgba || width == 0 || height == 0) return false;
  bool shown = false;
  const auto show = [&] {
    if (!state.window) return;
    timing.set_image_us = timed([&] { shown = state.window->set_image({rgba, width, height}); });
    timing.display_us = timed([&] { shown = shown && state.window->display(); });
  };
  timing.main_queue_us = timed([&] { run_on_main_queue(show); });
  return shown;
}

std::shared_ptr<const platform::PixelBuffer> qavra_apple_core_video_create_bgra_pixel_buffer(const std::uint8_t* rgba,
                                                                                             std::uint32_t width,
                                                                                             std::uint32_t height) {
  const std::shared_ptr<platform::PixelBuffer> buffer = rgba ? platform::PixelBuffer::create(width, height) : nullptr;
  if (buffer) {
    platform::copy_swapping_red_and_blue(rgba, width * kBytesPerPixel, buffer->data(), buffer->stride(), width, height);
  }
  return buffer;
}

bool qavra_apple_core_video_copy_bgra_pixel_buffer_to_rgba(const QavraVideoPixelBuffer& buffer,
                                                           std::vector<std::uint8_t>& rgba) {
  const std::size_t row_bytes = buffer.width * kBytesPerPixel;
  if (!buffer.data || row_bytes == 0 || buffer.height == 0 || buffer.stride < row_bytes) return false;
  rgba.resize(row_bytes * buffer.height);
  platform::copy_swapping_red_and_blue(buffer.data, buffer.stride, rgba.data(), row_bytes, buffer.width, buffer.height);
  return true;
}

}  // namespace qavra::video
