#pragma once

#include <qavra/media.h>

#include <cstdint>

namespace qavra::video {

/// Learns a frame's size by decoding it with a decoder made for the purpose, so call it sparingly. False, with both
/// outputs 0, if the frame does not give a picture on its own. Any thread.
bool qavra_video_encoded_frame_inspect_dimensions(const QavraVideoEncodedFrame* frame, std::uint32_t* out_width,
                                                  std::uint32_t* out_height);

}  // namespace qavra::video
