/// The output units of the software decoder, which any vout can show.
#pragma once

#include <qavra/video_codec.h>

#include <memory>

#include "media/video_frames.h"
#include "video/output_unit.h"

namespace qavra::media {

/// Decodes a packet into a unit that the caller must consume, and whose picture then goes back to `pool`.
/// VIDEO_DECODER_OUTPUT_PENDING is no failure: the packet was valid, but gave no picture.
QavraError downlink_video_decode_packet(QavraVideoDecoder& decoder, const QavraMediaEncodedPacket& packet,
                                        const std::shared_ptr<PicturePool>& pool, QavraVideoOutputUnit& out_unit);

}  // namespace qavra::media
