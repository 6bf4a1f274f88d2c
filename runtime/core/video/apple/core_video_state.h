/// What the two halves of the CoreVideo vout share: its life cycle and its rendering.
#pragma once

#include <string>
#include <vector>

#include "foundation/logger.h"
#include "video/apple/presentation.h"
#include "video/handles.h"
#include "video/render_guard.h"

namespace qavra::video {

inline constexpr Logger kAppleVoutLog{"video_apple_vout"};

/// Changed under the vout's mutex while the vout is closed. While it is open, the holder of `guard` owns it.
struct AppleVoutState {
  QavraVideoAppleCoreVideoVoutOptions options{};
  std::string title;
  Processor processor;
  std::vector<std::uint8_t> rgba;          // A frame, converted to the opened size.
  std::vector<std::uint8_t> decoded_rgba;  // A pixel buffer, at its own size.
  QavraAppleCoreVideoPresentationState presentation;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t render_count = 0;
  RenderGuard guard;

  bool targets_window() const { return options.target <= QAVRA_VIDEO_APPLE_VOUT_TARGET_WINDOW; }
  bool targets_callback() const { return options.target == QAVRA_VIDEO_APPLE_VOUT_TARGET_PIXEL_BUFFER; }
};

/// NULL for NULL, and for the vout of another backend.
AppleVoutState* apple_vout_state(QavraVideoVout* vout);

/// Logs "[event] failed reason=..." and gives `error`.
inline QavraError apple_vout_failure(const char* event, const char* reason, QavraError error) {
  kAppleVoutLog.error("[%s] failed reason=%s", event, reason);
  return error;
}

inline QavraError apple_vout_not_open(const char* event, const QavraVideoVout* vout) {
  kAppleVoutLog.error("[%s] failed reason=not_open vout=%p", event, vout);
  return QAVRA_ERROR_NOT_OPEN;
}

QavraError apple_vout_render_frame(QavraVideoVout* vout, const QavraVideoPixelFrame* frame);

}  // namespace qavra::video
