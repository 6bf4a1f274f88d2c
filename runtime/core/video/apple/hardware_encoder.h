#pragma once

#include <qavra/video_codec.h>

#include <deque>
#include <span>

#include "platform/video/encoder_session.h"

namespace qavra::video {

/// The encoder backend over a session of the codec device: H.264 from I420. One thread at a time; the session calls
/// back on that thread.
class QavraVideoAppleHardwareEncoder {
 public:
  explicit QavraVideoAppleHardwareEncoder(const QavraVideoEncoderConfig& config) : config_(config) {}
  QavraVideoAppleHardwareEncoder(const QavraVideoAppleHardwareEncoder&) = delete;
  QavraVideoAppleHardwareEncoder& operator=(const QavraVideoAppleHardwareEncoder&) = delete;

  /// Must succeed before any other call.
  QavraError open();

  /// `input` has passed is_valid_frame_layout.
  QavraError encode(const QavraVideoPixelFrame& input, std::span<std::uint8_t> buffer, QavraVideoEncodedFrame& out);
  void request_key_frame();
  QavraError reset();

 private:
  struct EncodedOutput {
    QavraError result;
    platform::Bytes annex_b;
    std::int64_t pts_us;  // 0 if the sample had no time.
    bool key_frame;
  };

  void set_properties();
  void apple_encoder_output_callback(const platform::EncodedSample& sample);
  QavraError pop_encoded_output(std::int64_t input_pts_us, std::span<std::uint8_t> buffer, QavraVideoEncodedFrame& out);
  /// Logs a failure.
  bool succeeded(const char* step, platform::CodecStatus status) const;

  const QavraVideoEncoderConfig config_;
  bool key_frame_requested_ = false;
  platform::EncoderSession session_;
  std::deque<EncodedOutput> outputs_;
};

}  // namespace qavra::video
