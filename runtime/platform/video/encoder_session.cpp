#include "platform/video/encoder_session.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <utility>

namespace qavra::platform {
namespace {

constexpr AVPixelFormat kInputFormat = AV_PIX_FMT_NV12;

}  // namespace

CodecStatus EncoderSession::create(std::uint32_t width, std::uint32_t height, OutputHandler on_output) {
  if (const CodecStatus status = device_.open()) return status;
  const AVCodec* const codec = avcodec_find_encoder_by_name(device_.hardware() ? "h264_vaapi" : "libx264");
  if (!codec) return AVERROR_ENCODER_NOT_FOUND;

  context_.reset(avcodec_alloc_context3(codec));
  packet_.reset(av_packet_alloc());
  if (!context_ || !packet_) return AVERROR(ENOMEM);
  context_->width = static_cast<int>(width);
  context_->height = static_cast<int>(height);
  context_->pix_fmt = device_.hardware() ? AV_PIX_FMT_VAAPI : kInputFormat;
  input_ = allocate_frame({context_->width, context_->height, kInputFormat});
  if (!input_) return AVERROR(EINVAL);

  on_output_ = std::move(on_output);
  return device_.hardware() ? create_surface_pool() : 0;
}

CodecStatus EncoderSession::create_surface_pool() {
  ffmpeg::Buffer pool(av_hwframe_ctx_alloc(device_.hardware()));
  if (!pool) return AVERROR(ENOMEM);
  auto& surfaces = *reinterpret_cast<AVHWFramesContext*>(pool->data);
  surfaces.format = AV_PIX_FMT_VAAPI;
  surfaces.sw_format = kInputFormat;
  surfaces.width = context_->width;
  surfaces.height = context_->height;
  if (const CodecStatus status = av_hwframe_ctx_init(pool.get())) return status;
  context_->hw_frames_ctx = pool.release();
  return 0;
}

CodecStatus EncoderSession::set_option(const char* name, const char* value) {
  return av_opt_set(context_->priv_data, name, value, 0);
}

CodecStatus EncoderSession::set_realtime() {
  if (device_.hardware()) return set_option("async_depth", "1");
  if (const CodecStatus status = set_option("preset", "veryfast")) return status;
  return set_option("tune", "zerolatency");
}

CodecStatus EncoderSession::forbid_frame_reordering() {
  context_->max_b_frames = 0;
  return 0;
}

CodecStatus EncoderSession::set_expected_frame_rate(std::uint32_t fps) {
  if (!std::in_range<int>(fps)) return AVERROR(ERANGE);
  context_->framerate = {static_cast<int>(fps), 1};
  context_->time_base = av_inv_q(context_->framerate);
  return 0;
}

CodecStatus EncoderSession::set_max_key_frame_interval(std::int64_t frames) {
  return av_opt_set_int(context_.get(), "g", frames, 0);
}

CodecStatus EncoderSession::set_average_bit_rate(std::int64_t bits_per_second) {
  return av_opt_set_int(context_.get(), "b", bits_per_second, 0);
}

CodecStatus EncoderSession::prepare() { return open_encoder(*context_); }

CodecStatus EncoderSession::encode(const Picture& picture, std::int64_t pts_us, bool force_key_frame) {
  if (const CodecStatus status = av_frame_make_writable(input_.get())) return status;
  if (!scaler_.convert(picture, view_of(*input_))) return AVERROR(EINVAL);
  input_->pts = frames_.number(pts_us);
  input_->pict_type = force_key_frame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  return device_.hardware() ? upload_and_send() : avcodec_send_frame(context_.get(), input_.get());
}

CodecStatus EncoderSession::upload_and_send() {
  const ffmpeg::Frame surface(av_frame_alloc());
  if (!surface) return AVERROR(ENOMEM);
  if (const CodecStatus status = av_hwframe_get_buffer(context_->hw_frames_ctx, surface.get(), 0)) return status;
  if (const CodecStatus status = av_hwframe_transfer_data(surface.get(), input_.get(), 0)) return status;
  if (const CodecStatus status = av_frame_copy_props(surface.get(), input_.get())) return status;
  return avcodec_send_frame(context_.get(), surface.get());
}

CodecStatus EncoderSession::complete_frames() {
  for (;;) {
    const CodecStatus status = avcodec_receive_packet(context_.get(), packet_.get());
    if (status) return is_no_output(status) ? 0 : status;

    const std::vector<AnnexBNal> units = split_annex_b({packet_->data, static_cast<std::size_t>(packet_->size)});
    parameter_sets_.update(QAVRA_MEDIA_CODEC_H264, units);
    on_output_({.data = make_sample(QAVRA_MEDIA_CODEC_H264, units),
                .parameter_sets = parameter_sets_,
                .pts_us = frames_.time_of(packet_->pts),
                .key_frame = (packet_->flags & AV_PKT_FLAG_KEY) != 0});
  }
}

}  // namespace qavra::platform
