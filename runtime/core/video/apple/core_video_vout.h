/// What the native decoder needs of the CoreVideo vout.
#pragma once

#include <qavra/video_apple.h>

namespace qavra::video {

bool qavra_video_apple_core_video_vout_supports_native_decoder(const QavraVideoVout* vout);

/// Renders a picture at its own size, whatever size the vout was opened with. Does not throw.
/// Errors: INVALID_ARGUMENT, NOT_OPEN, VIDEO_OUTPUT_RENDER_FAILED.
QavraError qavra_video_apple_core_video_vout_render_pixel_buffer(QavraVideoVout* vout,
                                                                 const QavraVideoPixelBuffer* buffer);

}  // namespace qavra::video
