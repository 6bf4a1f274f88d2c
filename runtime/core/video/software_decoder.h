#pragma once

#include <qavra/video_codec.h>

#include "platform/video/scaler.h"

namespace qavra::video {

/// FFmpeg's own decoder for a video codec. NULL if it has none.
const AVCodec* find_decoder(QavraMediaCodec codec);

}  // namespace qavra::video

/// The decoder over FFmpeg. It holds the latest picture until the caller has planes for it. One thread at a time.
struct QavraVideoDecoder {
 public:
  explicit QavraVideoDecoder(const QavraVideoDecoderConfig& config);

  /// Must succeed before any other call.
  QavraError open(const AVCodec& codec);

  QavraError decode(const QavraVideoEncodedFrame* packet, QavraVideoPixelFrame* out);
  void reset();

 private:
  /// Gives OK if a new picture is held afterwards.
  QavraError decode_packet(const QavraVideoEncodedFrame& packet);
  int receive_picture();
  QavraVideoPixelFrame describe_held_picture(QavraVideoPixelFrame planes) const;
  bool copy_avframe_to_output(QavraVideoPixelFrame& out);
  QavraError fail(const char* step, int ffmpeg_code, QavraError error) const;

  const QavraMediaCodec codec_;
  const QavraVideoBitstreamFormat bitstream_format_;
  const QavraVideoPixelFormat output_pixel_format_;
  qavra::ffmpeg::CodecContext context_;
  qavra::ffmpeg::Frame work_picture_;
  qavra::ffmpeg::Frame held_picture_;
  qavra::ffmpeg::Packet packet_;
  qavra::platform::Scaler scaler_;
};
