/// The hardware decoder for H.264 and H.265. Its output units are BGRA pixel buffers that only the window output can
/// render; they outlive the decoder. One thread at a time per decoder. None of these functions throws.
#pragma once

#include <qavra/video_io.h>

#include <cstdint>

#include "foundation/ownership.h"
#include "video/output_unit.h"

namespace qavra::video {

class QavraVideoNativeDecoder;

struct QavraVideoNativeDecoderConfig {
  QavraMediaCodec codec;
  QavraVideoBitstreamFormat bitstream_format;
  std::uint32_t width;  ///< The size is a hint: the decoder follows the stream, also when that changes its size.
  std::uint32_t height;
  QavraVideoVout* target;  ///< Only checked at creation, never used.
};

/// Whether the codec is one of the two. Whether there is a codec device shows only at the first key frame.
bool qavra_video_native_decoder_platform_supported(QavraMediaCodec codec, QavraVideoBitstreamFormat bitstream_format);

/// Whether the vout can render this decoder's units. False for NULL.
bool qavra_video_native_decoder_target_supported(QavraVideoVout* vout);

/// Errors: INVALID_ARGUMENT, VIDEO_DECODER_CODEC_UNSUPPORTED, VIDEO_OUTPUT_TARGET_UNAVAILABLE, RESOURCE_EXHAUSTED.
QavraError qavra_video_native_decoder_create(const QavraVideoNativeDecoderConfig* config,
                                             QavraVideoNativeDecoder** out_decoder);

void qavra_video_native_decoder_destroy(QavraVideoNativeDecoder* decoder);

const char* qavra_video_native_decoder_backend_name(QavraVideoNativeDecoder* decoder);

/// Decodes an access unit in Annex B or length-prefixed form. On success the caller must consume `*out_unit`.
///
/// Not failures: VIDEO_DECODER_INPUT_PENDING (parameter sets are missing, or were all that came) and _OUTPUT_PENDING.
/// Errors, after which the decoder stays usable: INVALID_ARGUMENT; VIDEO_DECODER_INITIALIZATION_FAILED when there is no
/// codec device, _CONFIGURATION_FAILED for bad parameter sets, _INPUT_REJECTED; RESOURCE_EXHAUSTED.
QavraError qavra_video_native_decoder_decode(QavraVideoNativeDecoder* decoder, const QavraVideoEncodedFrame* frame,
                                             std::int64_t duration_us, QavraVideoOutputUnit* out_unit);

using NativeDecoder = Owned<QavraVideoNativeDecoder, qavra_video_native_decoder_destroy>;

}  // namespace qavra::video
