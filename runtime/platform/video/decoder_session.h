#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/video/codec_device.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/scaler.h"

namespace qavra::platform {

/// What a decoder must know of an H.264 or H.265 stream before its first sample.
class FormatDescription {
 public:
  /// Fails if the sets cannot be parsed.
  CodecStatus create(QavraMediaCodec codec, const ParameterSets& sets);

  AVCodecID codec_id() const { return codec_id_; }
  /// The decoder configuration record of ISO/IEC 14496-15, for samples with 4-byte lengths.
  ByteSpan record() const { return record_; }

 private:
  AVCodecID codec_id_ = AV_CODEC_ID_NONE;
  Bytes record_;
};

/// A decoder on the codec device that gives BGRA pixel buffers. One thread at a time.
class DecoderSession {
 public:
  /// Runs inside decode. The time is negative if the picture has none.
  using OutputHandler = std::function<void(std::shared_ptr<const PixelBuffer>, std::int64_t pts_us)>;

  CodecStatus create(const FormatDescription& format, OutputHandler on_output);

  /// Decodes one sample (see make_sample), and hands over the pictures that it completes.
  CodecStatus decode(ByteSpan sample, std::int64_t pts_us);

 private:
  CodecStatus deliver(const AVFrame& decoded);

  CodecDevice device_;
  ffmpeg::CodecContext context_;
  ffmpeg::Packet packet_;
  ffmpeg::Frame decoded_;
  ffmpeg::Frame downloaded_;
  Scaler scaler_;
  OutputHandler on_output_;
};

}  // namespace qavra::platform
