#include "video/software_decoder.h"

#include <algorithm>
#include <thread>

#include "platform/video/codec_device.h"
#include "video/ffmpeg_log.h"
#include "video/frame_picture.h"

namespace qavra::video {
namespace {

constexpr unsigned kMostThreads = 4;

/// FFmpeg takes in the parameter sets of such a packet, and then calls it invalid for having no picture.
bool holds_only_headers(const QavraVideoEncodedFrame& packet) {
  if (packet.codec == QAVRA_MEDIA_CODEC_MJPEG) return false;
  bool has_parameter_set = false;
  for (const platform::AnnexBNal unit : platform::split_annex_b({packet.data, packet.size})) {
    const platform::NalKind kind = platform::nal_kind(packet.codec, unit);
    if (kind == platform::NalKind::kSlice) return false;
    has_parameter_set |= platform::is_parameter_set(kind);
  }
  return has_parameter_set;
}

}  // namespace

const AVCodec* find_decoder(QavraMediaCodec codec) {
  switch (codec) {
    case QAVRA_MEDIA_CODEC_H264: return avcodec_find_decoder(AV_CODEC_ID_H264);
    case QAVRA_MEDIA_CODEC_H265: return avcodec_find_decoder(AV_CODEC_ID_HEVC);
    case QAVRA_MEDIA_CODEC_MJPEG: return avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    default: return nullptr;
  }
}

}  // namespace qavra::video

using namespace qavra;
using namespace qavra::video;

constexpr QavraError kNoPicture = QAVRA_ERROR_VIDEO_DECODER_OUTPUT_PENDING;

QavraVideoDecoder::QavraVideoDecoder(const QavraVideoDecoderConfig& config)
    : codec_(config.codec),
      bitstream_format_(config.bitstream_format),
      output_pixel_format_(or_i420(config.output_pixel_format)) {}

QavraError QavraVideoDecoder::open(const AVCodec& codec) {
  context_.reset(avcodec_alloc_context3(&codec));
  work_picture_.reset(av_frame_alloc());
  held_picture_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (!context_ || !work_picture_ || !held_picture_ || !packet_) return QAVRA_ERROR_VIDEO_DECODER_INITIALIZATION_FAILED;

  context_->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads));
  context_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (const int code = platform::open_decoder(*context_)) {
    return fail("decoder_create.avcodec_open2", code, QAVRA_ERROR_VIDEO_DECODER_INITIALIZATION_FAILED);
  }
  kCodecLog.info(
      "[decoder_create] done decoder=%p codec=%d bitstream=%d out_fmt=%d thread_count=%d thread_type=%d low_delay=%d",
      this, codec_, bitstream_format_, output_pixel_format_, context_->thread_count, context_->thread_type,
      (context_->flags & AV_CODEC_FLAG_LOW_DELAY) != 0);
  return QAVRA_ERROR_OK;
}

QavraError QavraVideoDecoder::decode(const QavraVideoEncodedFrame* packet, QavraVideoPixelFrame* out) {
  if (packet) {
    if (!is_valid_encoded_frame(packet) || packet->codec != codec_) return QAVRA_ERROR_INVALID_ARGUMENT;
    if (const QavraError error = decode_packet(*packet)) return error;
  }
  if (!out || held_picture_->width <= 0 || held_picture_->height <= 0) return kNoPicture;
  if (out->plane_count == 0) {
    *out = describe_held_picture(*out);
    return kNoPicture;
  }
  const bool copied = copy_avframe_to_output(*out);
  av_frame_unref(held_picture_.get());
  if (!copied) return fail("decoder_decode.copy_avframe_to_output", AVERROR(EINVAL), QAVRA_ERROR_INVALID_ARGUMENT);
  return QAVRA_ERROR_OK;
}

QavraError QavraVideoDecoder::decode_packet(const QavraVideoEncodedFrame& packet) {
  if (const int code = platform::fill_packet(*packet_, {packet.data, packet.size}, packet.pts_us)) {
    return fail("decoder_decode.av_new_packet", code, QAVRA_ERROR_RESOURCE_EXHAUSTED);
  }
  // A decoder with pictures waiting takes no packet, and would refuse every later one too unless they are fetched.
  bool fetched = false;
  int sent = avcodec_send_packet(context_.get(), packet_.get());
  while (sent == AVERROR(EAGAIN)) {
    const int received = receive_picture();
    fetched |= received == 0;
    sent = avcodec_send_packet(context_.get(), packet_.get());
    if (platform::is_no_output(received)) break;
  }
  av_packet_unref(packet_.get());
  if (sent == AVERROR_INVALIDDATA && holds_only_headers(packet)) return kNoPicture;
  if (sent < 0) return fail("decoder_decode.avcodec_send_packet", sent, QAVRA_ERROR_VIDEO_DECODER_INPUT_REJECTED);

  const int received = receive_picture();
  if (platform::is_no_output(received)) return fetched ? QAVRA_ERROR_OK : kNoPicture;
  if (received < 0) {
    return fail("decoder_decode.avcodec_receive_frame", received, QAVRA_ERROR_VIDEO_DECODER_OUTPUT_RETRIEVE_FAILED);
  }
  return QAVRA_ERROR_OK;
}

int QavraVideoDecoder::receive_picture() {
  const int code = avcodec_receive_frame(context_.get(), work_picture_.get());
  if (code == 0) {
    av_frame_unref(held_picture_.get());
    av_frame_move_ref(held_picture_.get(), work_picture_.get());
  }
  return code;
}

QavraVideoPixelFrame QavraVideoDecoder::describe_held_picture(QavraVideoPixelFrame planes) const {
  planes.width = held_picture_->width;
  planes.height = held_picture_->height;
  planes.pixel_format = output_pixel_format_;
  planes.pts_us = held_picture_->pts != AV_NOPTS_VALUE ? held_picture_->pts : 0;
  planes.plane_count = qavra_video_processing_expected_plane_count(output_pixel_format_);
  return planes;
}

bool QavraVideoDecoder::copy_avframe_to_output(QavraVideoPixelFrame& out) {
  const QavraVideoPixelFrame output = describe_held_picture(out);
  if (out.plane_count != output.plane_count || !is_valid_frame_layout(&output)) return false;
  if (!scaler_.convert(platform::view_of(*held_picture_), picture_of(output))) return false;
  out = output;
  return true;
}

void QavraVideoDecoder::reset() {
  avcodec_flush_buffers(context_.get());
  av_frame_unref(held_picture_.get());
}

QavraError QavraVideoDecoder::fail(const char* step, int ffmpeg_code, QavraError error) const {
  log_ffmpeg_failure(step, ffmpeg_code, codec_, bitstream_format_);
  return error;
}
