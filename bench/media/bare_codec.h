#pragma once

#include <qavra/media.h>

#include "foundation/ffmpeg.h"

namespace qavra::bench {

/// The work that no video call can do without, on FFmpeg alone and with the library's settings: no queue, no network
/// and no copy that FFmpeg does not need. Whatever fails throws.
class BareCodec {
 public:
  BareCodec();

  /// Converts an NV12 picture, encodes it and decodes it again.
  void pass(const QavraVideoPixelFrame& picture);

 private:
  ffmpeg::Scaler scaler_;
  ffmpeg::CodecContext encoder_;
  ffmpeg::CodecContext decoder_;
  ffmpeg::Frame converted_{av_frame_alloc()};
  ffmpeg::Packet packet_{av_packet_alloc()};
  ffmpeg::Frame decoded_{av_frame_alloc()};
};

}  // namespace qavra::bench
