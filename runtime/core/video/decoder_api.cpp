#include <qavra/video_codec.h>

#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"
#include "video/ffmpeg_log.h"
#include "video/frame_rules.h"
#include "video/software_decoder.h"

using namespace qavra;
using namespace qavra::video;

QavraError qavra_video_decoder_create(const QavraVideoDecoderConfig* config, QavraVideoDecoder** out_decoder) {
  return exception_barrier([&]() -> QavraError {
    configure_ffmpeg_log_level_once();
    if (!config || !out_decoder || !is_valid_codec_pair(config->codec, config->bitstream_format) ||
        !is_configurable_pixel_format(config->output_pixel_format)) {
      return QAVRA_ERROR_INVALID_ARGUMENT;
    }
    const AVCodec* const codec = find_decoder(config->codec);
    if (!codec) return QAVRA_ERROR_VIDEO_DECODER_BACKEND_UNAVAILABLE;

    auto decoder = make_handle<QavraVideoDecoder>(*config);
    const QavraError error = decoder->open(*codec);
    if (!error) *out_decoder = publish(std::move(decoder));
    return error;
  });
}

void qavra_video_decoder_destroy(QavraVideoDecoder* decoder) { end_live_handle(decoder); }

QavraError qavra_video_decoder_reset(QavraVideoDecoder* handle) {
  const std::shared_ptr<QavraVideoDecoder> decoder = live_handle(handle);
  if (!decoder) return stale_handle(handle);
  decoder->reset();
  return QAVRA_ERROR_OK;
}

QavraError qavra_video_decoder_decode(QavraVideoDecoder* handle, const QavraVideoEncodedFrame* packet,
                                      QavraVideoPixelFrame* out) {
  const std::shared_ptr<QavraVideoDecoder> decoder = live_handle(handle);
  if (!decoder) return stale_handle(handle);
  return exception_barrier([&] { return decoder->decode(packet, out); });
}
