#include "media/downlink/audio/format_converter.h"

#include "audio/format.h"

namespace qavra::media {
namespace {

AVChannelLayout layout_of(const QavraAudioFormat& format) {
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, static_cast<int>(format.channels));
  return layout;
}

}  // namespace

std::optional<std::vector<int16_t>> DownlinkAudioFormatConverter::convert(std::vector<int16_t> samples,
                                                                          const QavraAudioFormat& from,
                                                                          const QavraAudioFormat& to) {
  if (from == to) return samples;
  if (!adapt(from, to)) return std::nullopt;
  const auto in_count = static_cast<int>(samples.size() / from.channels);
  const int64_t out_count = av_rescale_rnd(swr_get_delay(context_.get(), from.sample_rate_hz) + in_count,
                                           to.sample_rate_hz, from.sample_rate_hz, AV_ROUND_UP);
  std::vector<int16_t> converted(static_cast<size_t>(out_count) * to.channels);
  auto* out = reinterpret_cast<uint8_t*>(converted.data());
  const auto* in = reinterpret_cast<const uint8_t*>(samples.data());
  const int count = swr_convert(context_.get(), &out, static_cast<int>(out_count), &in, in_count);
  if (count < 0) {
    context_.reset();
    return std::nullopt;
  }
  converted.resize(static_cast<size_t>(count) * to.channels);
  return converted;
}

bool DownlinkAudioFormatConverter::adapt(const QavraAudioFormat& from, const QavraAudioFormat& to) {
  if (context_ && from == from_ && to == to_) return true;
  context_.reset();
  AVChannelLayout in_layout = layout_of(from);
  AVChannelLayout out_layout = layout_of(to);
  SwrContext* allocated = nullptr;
  const int result =
      swr_alloc_set_opts2(&allocated, &out_layout, AV_SAMPLE_FMT_S16, static_cast<int>(to.sample_rate_hz), &in_layout,
                          AV_SAMPLE_FMT_S16, static_cast<int>(from.sample_rate_hz), 0, nullptr);
  ffmpeg::Resampler context(allocated);
  if (result < 0 || swr_init(context.get()) < 0) return false;
  context_ = std::move(context);
  from_ = from;
  to_ = to;
  return true;
}

}  // namespace qavra::media
