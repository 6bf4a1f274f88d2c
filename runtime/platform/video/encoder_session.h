#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/video/codec_device.h"
#include "platform/video/frame_counter.h"
#include "platform/video/scaler.h"

namespace qavra::platform {

/// One encoded picture.
struct EncodedSample {
  Bytes data;  ///< Length-prefixed NAL units, without the parameter sets.
  const ParameterSets& parameter_sets;
  std::optional<std::int64_t> pts_us;
  bool key_frame;
};

/// An H.264 encoder on the codec device: create it, set it up, prepare it, then encode. One thread at a time.
class EncoderSession {
 public:
  /// Runs inside complete_frames.
  using OutputHandler = std::function<void(const EncodedSample&)>;

  CodecStatus create(std::uint32_t width, std::uint32_t height, OutputHandler on_output);

  CodecStatus set_realtime();
  CodecStatus forbid_frame_reordering();
  CodecStatus set_expected_frame_rate(std::uint32_t fps);
  CodecStatus set_max_key_frame_interval(std::int64_t frames);
  CodecStatus set_average_bit_rate(std::int64_t bits_per_second);

  CodecStatus prepare();

  /// Takes a copy of the picture, scaled to the session's size if it has another.
  CodecStatus encode(const Picture& picture, std::int64_t pts_us, bool force_key_frame);

  /// Hands every finished picture to the output handler.
  CodecStatus complete_frames();

 private:
  CodecStatus set_option(const char* name, const char* value);
  CodecStatus create_surface_pool();
  CodecStatus upload_and_send();

  CodecDevice device_;
  ffmpeg::CodecContext context_;
  ffmpeg::Frame input_;
  ffmpeg::Packet packet_;
  Scaler scaler_;
  FrameCounter frames_;
  ParameterSets parameter_sets_;
  OutputHandler on_output_;
};

}  // namespace qavra::platform
