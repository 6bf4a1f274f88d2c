#pragma once

#include <cstdint>

#include "foundation/ffmpeg.h"
#include "platform/video/nal_units.h"

namespace qavra::platform {

/// What the calls on codec sessions return: 0, or one of FFmpeg's negative codes.
using CodecStatus = int;

/// Where codec sessions run: the VA-API render node that QAVRA_CODEC_DEVICE names, by default the first one.
/// With QAVRA_CODEC_DEVICE=software they run on FFmpeg's software codecs.
class CodecDevice {
 public:
  CodecStatus open();

  /// NULL for the software device.
  AVBufferRef* hardware() const { return hardware_.get(); }

 private:
  ffmpeg::Buffer hardware_;
};

/// Fills a packet with a copy of `data`: decoders read a little past the end, which a caller's buffer does not allow.
CodecStatus fill_packet(AVPacket& packet, ByteSpan data, std::int64_t pts);

/// avcodec_open2 for a decoder of what a peer sends. It refuses pictures beyond the highest level of H.264 and H.265,
/// 8192 by 4352: a header of a few bytes could otherwise claim gigabytes of memory and seconds of work.
CodecStatus open_decoder(AVCodecContext& context);

/// avcodec_open2 for an encoder of 4:2:0 pictures.
CodecStatus open_encoder(AVCodecContext& context);

/// Whether a failed avcodec_receive_* only means that there is nothing to receive.
inline bool is_no_output(CodecStatus status) { return status == AVERROR(EAGAIN) || status == AVERROR_EOF; }

}  // namespace qavra::platform
