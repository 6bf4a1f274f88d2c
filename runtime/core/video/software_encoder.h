#pragma once

#include <qavra/video_codec.h>

#include <span>

#include "platform/video/frame_counter.h"
#include "platform/video/scaler.h"

namespace qavra::video {

/// FFmpeg's encoder for H.264, x264 if it has that, or for MJPEG. NULL if it has none.
const AVCodec* find_encoder(QavraMediaCodec codec);

/// The encoder backend over FFmpeg. One thread at a time.
class SoftwareEncoder {
 public:
  explicit SoftwareEncoder(const QavraVideoEncoderConfig& config) : config_(config) {}

  /// Must succeed before any other call.
  QavraError open(const AVCodec& codec);
  const AVCodecContext& context() const { return *context_; }

  /// `input` has passed is_valid_frame_layout.
  QavraError encode(const QavraVideoPixelFrame& input, std::span<std::uint8_t> buffer, QavraVideoEncodedFrame& out);
  void request_key_frame() { key_frame_requested_ = true; }
  void reset();

 private:
  void configure_h264();
  void configure_mjpeg();
  QavraError send(const QavraVideoPixelFrame& input);
  QavraError fail(const char* step, int ffmpeg_code, QavraError error) const;

  const QavraVideoEncoderConfig config_;
  ffmpeg::CodecContext context_;
  ffmpeg::Frame picture_;
  ffmpeg::Packet packet_;
  platform::Scaler scaler_;
  platform::FrameCounter frames_;
  bool key_frame_requested_ = false;
};

}  // namespace qavra::video
