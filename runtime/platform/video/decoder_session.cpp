#include "platform/video/decoder_session.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <algorithm>

namespace qavra::platform {
namespace {

constexpr std::uint8_t kRecordVersion = 1;
constexpr std::uint8_t kFourByteLengths = 0xff;
constexpr std::size_t kSmallestSps = 4;  // Header, profile, constraints and level.

void append_set(Bytes& record, const Bytes& set) {
  record.push_back(static_cast<std::uint8_t>(set.size() >> 8));
  record.push_back(static_cast<std::uint8_t>(set.size()));
  record.insert(record.end(), set.begin(), set.end());
}

Bytes h264_record(const ParameterSets& sets) {
  constexpr std::uint8_t kOneSps = 0xe1;
  constexpr std::uint8_t kOnePps = 1;
  Bytes record = {kRecordVersion, sets.sps[1], sets.sps[2], sets.sps[3], kFourByteLengths, kOneSps};
  append_set(record, sets.sps);
  record.push_back(kOnePps);
  append_set(record, sets.pps);
  return record;
}

Bytes h265_record(const ParameterSets& sets) {
  // The bytes left zero would repeat the profile and picture format, which FFmpeg takes from the SPS.
  constexpr std::size_t kSummaryBytes = 21;
  const auto arrays = {&sets.vps, &sets.sps, &sets.pps};
  Bytes record(kSummaryBytes);
  record[0] = kRecordVersion;
  record.push_back(kFourByteLengths);
  record.push_back(static_cast<std::uint8_t>(arrays.size()));
  for (const Bytes* set : arrays) {
    const auto nal_type = static_cast<std::uint8_t>(set->front() >> 1);
    for (const std::uint8_t byte : {nal_type, std::uint8_t{0}, std::uint8_t{1}}) record.push_back(byte);  // One unit.
    append_set(record, *set);
  }
  return record;
}

/// A decoder, not yet open, that will start from `headers`. Empty on failure.
ffmpeg::CodecContext make_decoder(AVCodecID codec_id, ByteSpan headers) {
  ffmpeg::CodecContext context(avcodec_alloc_context3(avcodec_find_decoder(codec_id)));
  if (!context) return nullptr;
  context->extradata = static_cast<std::uint8_t*>(av_mallocz(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!context->extradata) return nullptr;
  context->extradata_size = static_cast<int>(headers.size());
  std::ranges::copy(headers, context->extradata);
  return context;
}

/// FFmpeg reports bad parameter sets only when they come behind start codes, and it is told to be strict.
CodecStatus check_parameter_sets(AVCodecID codec_id, const ParameterSets& sets) {
  Bytes headers;
  for (const Bytes* set : {&sets.vps, &sets.sps, &sets.pps}) {
    if (set->size() > UINT16_MAX) return AVERROR_INVALIDDATA;
    if (!set->empty()) append_annex_b(headers, *set);
  }
  const ffmpeg::CodecContext parser = make_decoder(codec_id, headers);
  if (!parser) return AVERROR(ENOMEM);
  parser->err_recognition = AV_EF_EXPLODE;
  return avcodec_open2(parser.get(), nullptr, nullptr);
}

/// A stream that the device cannot decode must fail: FFmpeg would quietly decode it in software.
AVPixelFormat choose_vaapi(AVCodecContext*, const AVPixelFormat* offered) {
  while (*offered != AV_PIX_FMT_NONE && *offered != AV_PIX_FMT_VAAPI) ++offered;
  return *offered;
}

}  // namespace

CodecStatus FormatDescription::create(QavraMediaCodec codec, const ParameterSets& sets) {
  if (!sets.is_complete(codec) || sets.sps.size() < kSmallestSps) return AVERROR_INVALIDDATA;
  const bool h265 = codec == QAVRA_MEDIA_CODEC_H265;
  codec_id_ = h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  if (const CodecStatus status = check_parameter_sets(codec_id_, sets)) return status;
  record_ = h265 ? h265_record(sets) : h264_record(sets);
  return 0;
}

CodecStatus DecoderSession::create(const FormatDescription& format, OutputHandler on_output) {
  if (const CodecStatus status = device_.open()) return status;
  context_ = make_decoder(format.codec_id(), format.record());
  packet_.reset(av_packet_alloc());
  decoded_.reset(av_frame_alloc());
  downloaded_.reset(av_frame_alloc());
  if (!context_ || !packet_ || !decoded_ || !downloaded_) return AVERROR(ENOMEM);

  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (device_.hardware()) {
    context_->hw_device_ctx = av_buffer_ref(device_.hardware());
    if (!context_->hw_device_ctx) return AVERROR(ENOMEM);
    context_->get_format = choose_vaapi;
  }
  on_output_ = std::move(on_output);
  return open_decoder(*context_);
}

CodecStatus DecoderSession::decode(ByteSpan sample, std::int64_t pts_us) {
  if (const CodecStatus status = fill_packet(*packet_, sample, pts_us)) return status;
  if (const CodecStatus status = avcodec_send_packet(context_.get(), packet_.get())) return status;
  for (;;) {
    if (const CodecStatus status = avcodec_receive_frame(context_.get(), decoded_.get())) {
      return is_no_output(status) ? 0 : status;
    }
    if (const CodecStatus status = deliver(*decoded_)) return status;
  }
}

CodecStatus DecoderSession::deliver(const AVFrame& decoded) {
  const AVFrame* pixels = &decoded;
  if (decoded.hw_frames_ctx) {
    av_frame_unref(downloaded_.get());
    if (const CodecStatus status = av_hwframe_transfer_data(downloaded_.get(), &decoded, 0)) return status;
    downloaded_->color_range = decoded.color_range;
    pixels = downloaded_.get();
  }
  std::shared_ptr<PixelBuffer> buffer = PixelBuffer::create(pixels->width, pixels->height);
  if (!buffer) return AVERROR(ENOMEM);
  if (!scaler_.convert(view_of(*pixels), buffer->picture())) return AVERROR(EINVAL);
  on_output_(std::move(buffer), decoded.pts);
  return 0;
}

}  // namespace qavra::platform
