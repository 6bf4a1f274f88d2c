#include "video/software_encoder.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <climits>

#include "foundation/text.h"
#include "platform/video/codec_device.h"
#include "video/encoder_common.h"
#include "video/ffmpeg_log.h"
#include "video/frame_picture.h"

namespace qavra::video {
namespace {

constexpr int kPictureAlignment = 32;
constexpr int kUnlimitedMjpegQuantiser = 2;

}  // namespace

const AVCodec* find_encoder(QavraMediaCodec codec) {
  if (codec == QAVRA_MEDIA_CODEC_MJPEG) return avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  const AVCodec* const x264 = avcodec_find_encoder_by_name("libx264");
  return x264 ? x264 : avcodec_find_encoder(AV_CODEC_ID_H264);
}

QavraError SoftwareEncoder::open(const AVCodec& codec) {
  context_.reset(avcodec_alloc_context3(&codec));
  picture_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (!context_ || !picture_ || !packet_) return QAVRA_ERROR_VIDEO_ENCODER_INITIALIZATION_FAILED;

  context_->codec_type = AVMEDIA_TYPE_VIDEO;
  context_->width = static_cast<int>(config_.width);
  context_->height = static_cast<int>(config_.height);
  context_->framerate = {static_cast<int>(config_.fps), 1};
  context_->time_base = av_inv_q(context_->framerate);
  context_->pix_fmt = AV_PIX_FMT_YUV420P;
  context_->bit_rate = bits_per_second(config_);
  context_->max_b_frames = 0;
  config_.codec == QAVRA_MEDIA_CODEC_H264 ? configure_h264() : configure_mjpeg();
  picture_->color_range = context_->color_range;

  if (platform::open_encoder(*context_) < 0) {
    kCodecLog.error("[encoder_create] failed reason=avcodec_open2 codec=%d", config_.codec);
    return QAVRA_ERROR_VIDEO_ENCODER_INITIALIZATION_FAILED;
  }
  picture_->width = context_->width;
  picture_->height = context_->height;
  picture_->format = context_->pix_fmt;
  if (const int code = av_frame_get_buffer(picture_.get(), kPictureAlignment)) {
    return fail("encoder_create.av_frame_get_buffer", code, QAVRA_ERROR_VIDEO_ENCODER_INITIALIZATION_FAILED);
  }
  return QAVRA_ERROR_OK;
}

void SoftwareEncoder::configure_h264() {
  const int interval = static_cast<int>(std::min<std::int64_t>(key_frame_interval(config_), INT_MAX));
  context_->gop_size = interval;
  const std::string parameters =
      string_printf("annexb=1:repeat-headers=1:keyint=%d:min-keyint=%d:scenecut=0", interval, interval);
  av_opt_set(context_->priv_data, "preset", "veryfast", 0);
  av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
  av_opt_set(context_->priv_data, "x264-params", parameters.c_str(), 0);
  if (config_.bitrate_kbps == 0) av_opt_set(context_->priv_data, "crf", "18", 0);
}

void SoftwareEncoder::configure_mjpeg() {
  context_->gop_size = 1;
  // JFIF is full range: readers that know only JFIF show limited-range samples washed out. The scaler widens the range.
  context_->pix_fmt = AV_PIX_FMT_YUVJ420P;
  context_->color_range = AVCOL_RANGE_JPEG;
  context_->sample_aspect_ratio = {1, 1};  // Without an aspect ratio FFmpeg leaves the JFIF marker out.
  if (config_.bitrate_kbps == 0) {
    // The rate control would take 0 as its target, and sink to the worst quality.
    context_->flags |= AV_CODEC_FLAG_QSCALE;
    context_->global_quality = kUnlimitedMjpegQuantiser * FF_QP2LAMBDA;
    picture_->quality = context_->global_quality;
  } else {
    // One second's worth. With the default of 4 Mbit a small stream overshoots its rate for many seconds.
    context_->bit_rate_tolerance = static_cast<int>(std::min<std::int64_t>(context_->bit_rate, INT_MAX));
  }
}

QavraError SoftwareEncoder::encode(const QavraVideoPixelFrame& input, std::span<std::uint8_t> buffer,
                                   QavraVideoEncodedFrame& out) {
  if (const QavraError error = send(input)) return error;
  if (const int code = avcodec_receive_packet(context_.get(), packet_.get())) {
    if (platform::is_no_output(code)) return QAVRA_ERROR_VIDEO_ENCODER_OUTPUT_PENDING;
    return fail("encoder_encode.avcodec_receive_packet", code, QAVRA_ERROR_VIDEO_ENCODER_OUTPUT_RETRIEVE_FAILED);
  }
  const ScopeExit release([this] { av_packet_unref(packet_.get()); });

  const std::span bytes(packet_->data, packet_->size);
  const std::int64_t pts_us = frames_.time_of(packet_->pts).value_or(input.pts_us);
  const bool key_frame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
  if (!deliver_encoded_frame(config_, bytes, pts_us, key_frame, buffer, out)) return QAVRA_ERROR_INVALID_ARGUMENT;
  if (key_frame) key_frame_requested_ = false;
  return QAVRA_ERROR_OK;
}

QavraError SoftwareEncoder::send(const QavraVideoPixelFrame& input) {
  if (const int code = av_frame_make_writable(picture_.get())) {
    return fail("encoder_encode.av_frame_make_writable", code, QAVRA_ERROR_VIDEO_ENCODER_STATE_INVALID);
  }
  if (!scaler_.convert(picture_of(input), platform::view_of(*picture_))) {
    return fail("encoder_encode.copy_input_frame_to_avframe", AVERROR(EINVAL), QAVRA_ERROR_INVALID_ARGUMENT);
  }
  picture_->pts = frames_.number(input.pts_us);
  picture_->pict_type = key_frame_requested_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (const int code = avcodec_send_frame(context_.get(), picture_.get())) {
    return fail("encoder_encode.avcodec_send_frame", code, QAVRA_ERROR_VIDEO_ENCODER_INPUT_REJECTED);
  }
  return QAVRA_ERROR_OK;
}

void SoftwareEncoder::reset() {
  // x264 and MJPEG hold no frames back here, and answer a flush with a warning only.
  if (context_->codec->capabilities & AV_CODEC_CAP_ENCODER_FLUSH) avcodec_flush_buffers(context_.get());
  key_frame_requested_ = false;
}

QavraError SoftwareEncoder::fail(const char* step, int ffmpeg_code, QavraError error) const {
  log_ffmpeg_failure(step, ffmpeg_code, config_.codec, config_.bitstream_format);
  return error;
}

}  // namespace qavra::video
