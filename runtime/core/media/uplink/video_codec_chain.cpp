/*
 * Converts a captured picture to I420 with convert(), then compresses that same picture with
 * encode(). The two share buffers_ and converted_, so each encode takes whatever the last convert
 * left there. The processor and the encoder are created beforehand, but the buffers only with the
 * first picture, from the shape that create_processor() noted.
 */
#include "media/uplink/video_codec_chain.h"

#include "foundation/exception_barrier.h"
#include "media/uplink/video_work_queue.h"

namespace qavra::media {
namespace {

constexpr const Logger& kLog = kVideoUplinkLog;

constexpr QavraVideoPixelFormat kI420 = QAVRA_VIDEO_PIXEL_FORMAT_I420;
constexpr size_t kOutputBytesPerPixel = 8;
constexpr size_t kOutputHeaderBytes = 4096;

}  // namespace

// Codec 0 stays 0, and a value other than H.265 or MJPEG is taken as H.264.
QavraVideoBitstreamFormat bitstream_format_for(QavraMediaCodec codec) {
  switch (codec) {
    case 0: return 0;
    case QAVRA_MEDIA_CODEC_H265: return QAVRA_VIDEO_BITSTREAM_FORMAT_H265_ANNEXB;
    case QAVRA_MEDIA_CODEC_MJPEG: return QAVRA_VIDEO_BITSTREAM_FORMAT_MJPEG_JFIF;
    default: return QAVRA_VIDEO_BITSTREAM_FORMAT_H264_ANNEXB;
  }
}

QavraError UplinkVideoCodecChain::create_processor(const QavraMediaUplinkVideoOptions& options) {
  kLog.info("[uplink_video_start] step=processor_create output_width=%u output_height=%u pixel_format=%d",
            options.width, options.height, kI420);
  // Kept for prepare_buffers(), which runs only when the first picture arrives and has no options
  // to look at.
  shape_ = {options.width, options.height, kI420};
  const QavraVideoProcessorConfig config{options.width, options.height, kI420};
  QavraVideoProcessor* created = nullptr;
  if (const QavraError error = qavra_video_processor_create(&config, &created)) return error;
  processor_.reset(created);
  kLog.info("[uplink_video_start] done step=processor_create processor=%p", created);
  return QAVRA_ERROR_OK;
}

QavraError UplinkVideoCodecChain::create_encoder(const QavraMediaUplinkVideoOptions& options) {
  const QavraVideoEncoderConfig config{.codec = options.codec,
                                       .bitstream_format = bitstream_format_for(options.codec),
                                       .width = options.width,
                                       .height = options.height,
                                       .fps = options.fps,
                                       .bitrate_kbps = options.bitrate_kbps,
                                       .input_pixel_format = kI420,
                                       .preference = options.encoder_preference};
  kLog.info(
      "[uplink_video_start] step=encoder_create codec=%d bitstream_format=%d width=%u height=%u fps=%u bitrate_kbps=%u "
      "encoder_preference=%d",
      config.codec, config.bitstream_format, config.width, config.height, config.fps, config.bitrate_kbps,
      config.preference);
  QavraVideoEncoder* created = nullptr;
  if (const QavraError error = qavra_video_encoder_create(&config, &created)) return error;
  encoder_.reset(created);
  kLog.info("[uplink_video_start] done step=encoder_create encoder=%p", created);
  return QAVRA_ERROR_OK;
}

// Afterwards converted_ still describes the released picture, so both create calls must come again
// before the next convert or encode.
void UplinkVideoCodecChain::destroy() {
  encoder_.reset();
  processor_.reset();
  buffers_ = {};
}

void UplinkVideoCodecChain::prepare_buffers() {
  // For 1920 by 1080 the output gets 1920 * 1080 * 8 + 4096 = 16592896 bytes. The width is widened
  // to size_t first, so that the product is not computed in 32 bits.
  shape_picture(buffers_.i420, shape_);
  // Left uninitialised, so that only the few pages that frames really fill take up memory.
  buffers_.output_capacity = size_t{shape_.width} * shape_.height * kOutputBytesPerPixel + kOutputHeaderBytes;
  buffers_.output = std::make_unique_for_overwrite<uint8_t[]>(buffers_.output_capacity);
}

QavraError UplinkVideoCodecChain::convert(QavraMediaDecodedFrame& captured) {
  return exception_barrier([&] {
    // The output is allocated last, so its presence shows that both buffers are ready. If an
    // allocation throws, the barrier makes it an error and the next picture tries again.
    if (!buffers_.output) prepare_buffers();
    const QavraVideoPixelFrame input = pixel_frame_of(captured);
    // Described afresh for each picture, since the processor gets a pointer through which it can
    // change the description.
    converted_ = pixel_frame_of(buffers_.i420);
    const bool failed = qavra_video_processor_process(processor_.get(), &input, &converted_) != QAVRA_ERROR_OK;
    return failed ? QAVRA_ERROR_VIDEO_PROCESSING_RUNTIME_FAILED : QAVRA_ERROR_OK;
  });
}

QavraError UplinkVideoCodecChain::encode(QavraVideoEncodedFrame& out_frame) {
  // The exchange reads and clears in one step, so a request that arrives just after it is kept for
  // the next encode. Several requests before one encode come to a single key frame.
  if (key_frame_requested_.exchange(false)) qavra_video_encoder_request_key_frame(encoder_.get());
  return qavra_video_encoder_encode(encoder_.get(), &converted_, buffers_.output.get(), buffers_.output_capacity,
                                    &out_frame);
}

}  // namespace qavra::media
