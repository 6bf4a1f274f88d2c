/*
 * Decodes one packet to one frame with FFmpeg and recovers when a packet fails. open allocates the
 * packet and the frames once, while open_context builds the codec context, at creation and again
 * after a rejected packet. decode copies the input, sends it, takes one frame and drains the rest.
 * An FFmpeg error on the way to that frame goes through fail, which logs it and has reject_packet
 * renew the context.
 */
#include "audio/codec/ffmpeg_codec.h"

#include <algorithm>
#include <climits>

#include "foundation/logger.h"

namespace qavra::audio {
namespace {

constexpr Logger kLog{"audio_codec"};

// FFmpeg frees extradata along with the context, so the copy must come from its own allocator. Its
// bitstream readers may run past the end, hence the zeroed padding, which extradata_size leaves
// out.
bool set_extradata(AVCodecContext& context, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  context.extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!context.extradata) return false;
  std::ranges::copy(bytes, context.extradata);
  context.extradata_size = static_cast<int>(bytes.size());
  return true;
}

}  // namespace

void log_codec_failure(const char* operation, const char* function, int result, const QavraAudioFormat& format) {
  char text[AV_ERROR_MAX_STRING_SIZE];
  av_strerror(result, text, sizeof text);
  kLog.error("[%s.%s] failed ffmpeg_rc=%d ffmpeg_error=%s sample_rate_hz=%u channels=%u bits=%u", operation, function,
             result, text, format.sample_rate_hz, format.channels, format.bits_per_sample);
}

ffmpeg::CodecContext make_codec_context(const AVCodec* codec, uint32_t sample_rate_hz, uint32_t channels) {
  ffmpeg::CodecContext context(avcodec_alloc_context3(codec));
  if (!context) return nullptr;
  context->sample_rate = static_cast<int>(sample_rate_hz);
  av_channel_layout_default(&context->ch_layout, static_cast<int>(channels));
  // Failures go to our log. FFmpeg would print them to the host's stderr too, and statistics for every encoder.
  context->log_level_offset = AV_LOG_TRACE;
  return context;
}

QavraError FfmpegDecoder::open(const Setup& setup) {
  setup_ = setup;
  packet_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  surplus_.reset(av_frame_alloc());
  if (!packet_ || !frame_ || !surplus_) return QAVRA_ERROR_RESOURCE_EXHAUSTED;
  return open_context();
}

// Replaces context_ only once the new one is open, so a failure leaves the old context in place
// for reject_packet to flush.
QavraError FfmpegDecoder::open_context() {
  const AVCodec* const codec = avcodec_find_decoder(setup_.codec);
  if (!codec) return QAVRA_ERROR_AUDIO_DECODER_RUNTIME_FAILED;
  ffmpeg::CodecContext context = make_codec_context(codec, setup_.coded_rate_hz, setup_.format.channels);
  if (!context || !set_extradata(*context, setup_.extradata)) return QAVRA_ERROR_RESOURCE_EXHAUSTED;
  if (const int result = avcodec_open2(context.get(), codec, nullptr); result < 0) {
    log_codec_failure(setup_.create_operation, "avcodec_open2", result, setup_.format);
    return QAVRA_ERROR_AUDIO_DECODER_RUNTIME_FAILED;
  }
  context_ = std::move(context);
  return QAVRA_ERROR_OK;
}

QavraError FfmpegDecoder::decode(const QavraAudioEncodedFrame& in) {
  // av_new_packet overwrites the packet's fields without freeing them, so the last packet's buffer
  // has to go first.
  av_packet_unref(packet_.get());
  const int size = static_cast<int>(std::min<uint64_t>(in.size, INT_MAX));  // FFmpeg refuses INT_MAX.
  if (const int result = av_new_packet(packet_.get(), size); result < 0) return fail("av_new_packet", result);
  std::copy_n(in.data, size, packet_->data);

  if (const int result = avcodec_send_packet(context_.get(), packet_.get()); result < 0) {
    return fail("avcodec_send_packet", result);
  }
  // A packet that yields no frame gives AVERROR(EAGAIN), which is negative and so counts as a
  // failure here.
  if (const int result = avcodec_receive_frame(context_.get(), frame_.get()); result < 0) {
    return fail("avcodec_receive_frame", result);
  }
  // Bytes behind the first frame would otherwise be decoded in the next packet's place.
  while (avcodec_receive_frame(context_.get(), surplus_.get()) == 0) {
  }
  return QAVRA_ERROR_OK;
}

// Reopening can fail too; the old context is then flushed and stays in use. The packet is reported
// as failed either way.
QavraError FfmpegDecoder::reject_packet() {
  if (open_context() != QAVRA_ERROR_OK) avcodec_flush_buffers(context_.get());
  return QAVRA_ERROR_AUDIO_DECODER_RUNTIME_FAILED;
}

QavraError FfmpegDecoder::fail(const char* function, int result) {
  log_codec_failure(setup_.decode_operation, function, result, setup_.format);
  return reject_packet();
}

}  // namespace qavra::audio
