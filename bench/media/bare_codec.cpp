/*
 * Takes raw pictures through conversion, H.264 encoding and decoding in a single thread of
 * control, as a floor for what a video call must cost. The constructor sets up the scaler, both
 * codecs and one reusable picture, and each pass then sends one picture through all of them. Both
 * codecs are configured to hand back each picture at once, and a pass relies on that: a codec that
 * holds one back makes it throw.
 */
#include "media/bare_codec.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include "media/format.h"

namespace qavra::bench {
namespace {

constexpr unsigned kMostDecoderThreads = 4;

// FFmpeg reports errors as negative numbers, and "try again" is one of them. A codec that wants
// more input before it gives output therefore fails here too.
void expect(int status, const char* doing) {
  if (status < 0) throw std::runtime_error(std::string("FFmpeg cannot ") + doing);
}

ffmpeg::CodecContext open_encoder() {
  ffmpeg::CodecContext context(avcodec_alloc_context3(avcodec_find_encoder_by_name("libx264")));
  context->width = kWidth;
  context->height = kHeight;
  context->framerate = {kFps, 1};
  // One tick is one picture, which is why `pass` raises the time stamp by one.
  context->time_base = {1, kFps};
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->bit_rate = kBitrateKbps * 1000;
  // B-frames refer to later pictures, so the encoder would have to hold pictures back.
  context->max_b_frames = 0;
  // Equal limits, together with scenecut=0 below, keep key frames at a fixed distance whatever the
  // scene shows.
  context->gop_size = context->keyint_min = kKeyFrameInterval;
  av_opt_set(context->priv_data, "preset", "veryfast", 0);
  // Turns off x264's lookahead and frame threads, which would delay the first packets.
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  av_opt_set(context->priv_data, "x264-params", "annexb=1:repeat-headers=1:scenecut=0", 0);
  expect(avcodec_open2(context.get(), nullptr, nullptr), "open the encoder");
  return context;
}

ffmpeg::CodecContext open_decoder() {
  ffmpeg::CodecContext context(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
  // hardware_concurrency may return 0 if it cannot tell, which becomes 1 here; 16 becomes 4.
  context->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMostDecoderThreads));
  // Keeps FFmpeg from decoding several frames in parallel, which would add a delay of a frame for
  // each further thread.
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  expect(avcodec_open2(context.get(), nullptr, nullptr), "open the decoder");
  return context;
}

}  // namespace

BareCodec::BareCodec() {
  av_log_set_level(AV_LOG_ERROR);
  scaler_.reset(sws_getContext(kWidth, kHeight, AV_PIX_FMT_NV12, kWidth, kHeight, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                               nullptr, nullptr, nullptr));
  encoder_ = open_encoder();
  decoder_ = open_decoder();
  converted_->width = kWidth;
  converted_->height = kHeight;
  converted_->format = AV_PIX_FMT_YUV420P;
  converted_->pts = 0;
  expect(av_frame_get_buffer(converted_.get(), 0), "allocate a picture");
}

void BareCodec::pass(const QavraVideoPixelFrame& picture) {
  int strides[QAVRA_VIDEO_MAX_PLANES];
  std::ranges::copy(picture.strides, strides);
  // The encoder may still hold a reference to the last picture's buffer. In that case this gives
  // the frame a buffer of its own, so that the conversion does not write into the other.
  expect(av_frame_make_writable(converted_.get()), "reuse its picture");
  expect(sws_scale(scaler_.get(), picture.planes, strides, 0, kHeight, converted_->data, converted_->linesize),
         "convert");
  expect(avcodec_send_frame(encoder_.get(), converted_.get()), "encode");
  expect(avcodec_receive_packet(encoder_.get(), packet_.get()), "encode without delay");
  expect(avcodec_send_packet(decoder_.get(), packet_.get()), "decode");
  expect(avcodec_receive_frame(decoder_.get(), decoded_.get()), "decode without delay");
  // The encoder needs time stamps that rise from picture to picture.
  ++converted_->pts;
}

}  // namespace qavra::bench
