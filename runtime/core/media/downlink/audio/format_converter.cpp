/*
 * Converts interleaved 16-bit sound from the packet's format to the device's with FFmpeg's
 * resampler. The resampler is kept between calls along with the two formats it was made for, and
 * adapt makes a new one when either changes.
 */
#include "media/downlink/audio/format_converter.h"

#include "audio/codec/resampler.h"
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
  // Hands the samples back without copying or touching the resampler, the usual case while the
  // peer keeps its format.
  if (from == to) return samples;
  if (!adapt(from, to)) return std::nullopt;
  const auto in_count = static_cast<int>(samples.size() / from.channels);
  // Room for the most that may come out, per channel. 160 frames at 16 kHz make about 480 at 48
  // kHz, and samples held back from earlier calls can add to that.
  const int64_t out_count = audio::converted_capacity(*context_, static_cast<int>(from.sample_rate_hz), in_count, to);
  std::vector<int16_t> converted(static_cast<size_t>(out_count) * to.channels);
  auto* out = reinterpret_cast<uint8_t*>(converted.data());
  const auto* in = reinterpret_cast<const uint8_t*>(samples.data());
  const int count = swr_convert(context_.get(), &out, static_cast<int>(out_count), &in, in_count);
  if (count < 0) {
    // Dropping the resampler makes the next call build a new one, instead of going on from a
    // failed state.
    context_.reset();
    return std::nullopt;
  }
  // The count is per channel and may be below the capacity, so the unused tail is cut off; left
  // in, it would play as silence.
  converted.resize(static_cast<size_t>(count) * to.channels);
  return converted;
}

bool DownlinkAudioFormatConverter::adapt(const QavraAudioFormat& from, const QavraAudioFormat& to) {
  if (context_ && from == from_ && to == to_) return true;
  const char* failed_call = nullptr;
  if (audio::make_s16_converter(context_, layout_of(from), AV_SAMPLE_FMT_S16, static_cast<int>(from.sample_rate_hz), to,
                                failed_call) != 0) {
    return false;
  }
  // Noted only after the converter was made, so a failed attempt is not taken for a match on the
  // strength of these fields.
  from_ = from;
  to_ = to;
  return true;
}

}  // namespace qavra::media
