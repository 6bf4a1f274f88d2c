/*
 * Finds a frame's dimensions by decoding it in a throwaway decoder and reading the size of the
 * resulting picture. The codec objects are owned locally, so every early return releases them.
 */
#include "video/frame_size.h"

#include "platform/video/codec_device.h"
#include "video/ffmpeg_log.h"
#include "video/frame_rules.h"
#include "video/software_decoder.h"

namespace qavra::video {
namespace {

/// Empty on failure.
ffmpeg::Frame decode_alone(const QavraVideoEncodedFrame& frame) {
  const AVCodec* const codec = find_decoder(frame.codec);
  // An unknown codec becomes a null context, so the single test below covers it along with failed
  // allocations. That test stops at the first failure, so the decoder is opened before a packet is
  // sent.
  const ffmpeg::CodecContext context(codec ? avcodec_alloc_context3(codec) : nullptr);
  const ffmpeg::Packet packet(av_packet_alloc());
  ffmpeg::Frame picture(av_frame_alloc());
  if (!context || !packet || !picture || platform::open_decoder(*context) < 0 ||
      platform::fill_packet(*packet, {frame.data, frame.size}, frame.pts_us) < 0 ||
      avcodec_send_packet(context.get(), packet.get()) < 0) {
    return nullptr;
  }
  avcodec_send_packet(context.get(), nullptr);  // A stream with reordered pictures would hold its first one back.
  return avcodec_receive_frame(context.get(), picture.get()) == 0 ? std::move(picture) : nullptr;
}

}  // namespace

bool qavra_video_encoded_frame_inspect_dimensions(const QavraVideoEncodedFrame* frame, std::uint32_t* out_width,
                                                  std::uint32_t* out_height) {
  // Each output is cleared on its own before the checks, so a caller that passed only one still
  // gets 0 there.
  if (out_width) *out_width = 0;
  if (out_height) *out_height = 0;
  if (!out_width || !out_height || !is_valid_encoded_frame(frame)) return false;

  configure_ffmpeg_log_level_once();
  const ffmpeg::Frame picture = decode_alone(*frame);
  if (!picture || picture->width <= 0 || picture->height <= 0) return false;
  *out_width = picture->width;
  *out_height = picture->height;
  return true;
}

}  // namespace qavra::video
