/// The window of the CoreVideo vout, and its conversions between RGBA bytes and BGRA pixel buffers. Any thread may call
/// these; they do their window work on the platform layer's UI thread and wait for it.
#pragma once

#include <qavra/video_apple.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/pixel_buffer.h"
#include "platform/video/window.h"

namespace qavra::video {

/// Owned by the UI thread. Destroy the window before the state.
struct QavraAppleCoreVideoPresentationState {
  std::unique_ptr<platform::Window> window;
};

struct QavraAppleCoreVideoPresentationTiming {
  std::uint64_t cgimage_us = 0;     ///< Building an image: 0, as the window takes the bytes as they are.
  std::uint64_t main_queue_us = 0;  ///< The whole trip to the UI thread, which includes the next two.
  std::uint64_t set_image_us = 0;
  std::uint64_t display_us = 0;
};

/// Where the window of a vout opened at `width` x `height` goes. `screen` is the screen's visible frame.
platform::Rect window_content_rect(const QavraVideoAppleCoreVideoVoutOptions& options, const platform::Rect& screen,
                                   std::uint32_t width, std::uint32_t height);

/// Where an image goes that is to cover `bounds`, centred and undistorted. Nothing if either is empty.
std::optional<platform::Rect> aspect_fill_rect(const platform::Size& bounds, const platform::Size& image);

/// Shows a new window, in place of any that the state has.
bool qavra_apple_core_video_ensure_window(QavraAppleCoreVideoPresentationState& state,
                                          const QavraVideoAppleCoreVideoVoutOptions& options, const std::string& title,
                                          std::uint32_t width, std::uint32_t height);

void qavra_apple_core_video_destroy_window(QavraAppleCoreVideoPresentationState& state);

void qavra_apple_core_video_flush_window_events();

/// Returns when the picture is on the screen. False without a window, or if its server is gone.
bool qavra_apple_core_video_present_rgba(QavraAppleCoreVideoPresentationState& state, const std::uint8_t* rgba,
                                         std::uint32_t width, std::uint32_t height,
                                         QavraAppleCoreVideoPresentationTiming& timing);

/// Empty on failure.
std::shared_ptr<const platform::PixelBuffer> qavra_apple_core_video_create_bgra_pixel_buffer(const std::uint8_t* rgba,
                                                                                             std::uint32_t width,
                                                                                             std::uint32_t height);

/// Sizes `rgba` to fit. False if the buffer has no bytes, or rows too short for its width.
bool qavra_apple_core_video_copy_bgra_pixel_buffer_to_rgba(const QavraVideoPixelBuffer& buffer,
                                                           std::vector<std::uint8_t>& rgba);

inline QavraVideoPixelBuffer public_view_of(const platform::PixelBuffer& buffer) {
  return {.width = buffer.width(), .height = buffer.height(), .stride = buffer.stride(), .data = buffer.data()};
}

}  // namespace qavra::video
