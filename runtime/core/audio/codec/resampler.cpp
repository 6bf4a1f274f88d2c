/*
 * Turns decoded FFmpeg frames into interleaved 16-bit samples through libswresample. convert first
 * has adapt_to compare the frame's layout, sample format and rate with those the converter was
 * built for, and then converts as much as the output can take. What does not come out stays in the
 * converter for the next frame, so one Resampler must follow one stream in order.
 */
#include "audio/codec/resampler.h"

#include <algorithm>

namespace qavra::audio {
namespace {

constexpr QavraError kFailed = QAVRA_ERROR_AUDIO_DECODER_RUNTIME_FAILED;

QavraError fail(const char* function, int result, const QavraAudioFormat& format) {
  log_codec_failure("opus_amr_decode", function, result, format);
  return kFailed;
}

// Trusts the frame before the context, because a decoder may change its rate in mid-stream. The
// caller's rate is the last resort.
int decoded_rate(const FfmpegDecoder& decoder) {
  if (decoder.frame().sample_rate > 0) return decoder.frame().sample_rate;
  if (decoder.context().sample_rate > 0) return decoder.context().sample_rate;
  return static_cast<int>(decoder.format().sample_rate_hz);
}

}  // namespace

// `context` is emptied first and filled only after swr_init, so a failure leaves it empty. `made`
// frees the half-built converter on the way out. `failed_call` is set before each call so that it
// names the one that failed.
int make_s16_converter(ffmpeg::Resampler& context, const AVChannelLayout& layout, AVSampleFormat format, int rate,
                       const QavraAudioFormat& target, const char*& failed_call) {
  context.reset();
  AVChannelLayout target_layout{};
  av_channel_layout_default(&target_layout, static_cast<int>(target.channels));
  SwrContext* allocated = nullptr;
  failed_call = "swr_alloc_set_opts2";
  // FFmpeg 5 takes the layouts without const, and only reads them.
  int result =
      swr_alloc_set_opts2(&allocated, &target_layout, AV_SAMPLE_FMT_S16, static_cast<int>(target.sample_rate_hz),
                          const_cast<AVChannelLayout*>(&layout), format, rate, 0, nullptr);
  ffmpeg::Resampler made(allocated);
  if (result < 0) return result;
  failed_call = "swr_init";
  if (result = swr_init(made.get()); result < 0) return result;
  context = std::move(made);
  return 0;
}

// The delay is asked for in input samples, so that it can be added to `count`. With 17 held back,
// 960 more at 48000 Hz make 977, or 325.67 at 16000 Hz, which rounds up to 326.
int64_t converted_capacity(SwrContext& context, int rate, int64_t count, const QavraAudioFormat& target) {
  return av_rescale_rnd(swr_get_delay(&context, rate) + count, target.sample_rate_hz, rate, AV_ROUND_UP);
}

QavraError Resampler::convert(const FfmpegDecoder& decoder, std::span<int16_t> out, Counts& counts) {
  if (const QavraError error = adapt_to(decoder)) return error;
  const AVFrame& frame = decoder.frame();
  const QavraAudioFormat& target = decoder.format();

  // Must be worked out before swr_convert, which changes the delay that it includes.
  const int64_t available = converted_capacity(*context_, rate_, frame.nb_samples, target);
  if (available <= 0) return QAVRA_ERROR_INVALID_ARGUMENT;
  // The longest packet and the samples held back before it exceed the buffer that callers must bring. As many are
  // held back again, so nothing piles up.
  const size_t expected = std::min(static_cast<size_t>(available), out.size() / target.channels);

  // Interleaved output has a single plane, so the address of one pointer serves as the plane
  // array. `expected` is per channel and keeps the converter within `out`.
  auto* out_bytes = reinterpret_cast<uint8_t*>(out.data());
  const int converted = swr_convert(context_.get(), &out_bytes, static_cast<int>(expected),
                                    const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
  if (converted < 0) return fail("swr_convert", converted, target);
  // A call that gives no samples counts as a failure, so callers never get an empty frame as a
  // success.
  if (converted == 0) return kFailed;
  counts = {.converted = static_cast<size_t>(converted), .expected = expected};
  return QAVRA_ERROR_OK;
}

QavraError Resampler::adapt_to(const FfmpegDecoder& decoder) {
  const AVFrame& frame = decoder.frame();
  const AVChannelLayout& layout = frame.ch_layout.nb_channels > 0 ? frame.ch_layout : decoder.context().ch_layout;
  const auto sample_format = static_cast<AVSampleFormat>(frame.format);
  const int rate = decoded_rate(decoder);
  if (layout.nb_channels <= 0 || sample_format == AV_SAMPLE_FMT_NONE) return kFailed;
  // An unchanged input keeps the converter, because a rebuild would lose the samples that it holds
  // back.
  if (context_ && av_channel_layout_compare(&layout, &layout_) == 0 && sample_format == sample_format_ &&
      rate == rate_) {
    return QAVRA_ERROR_OK;
  }

  // Goes before the fields change. If a later step fails, the empty context_ makes the next call
  // build again instead of matching the new fields.
  context_.reset();
  if (av_channel_layout_copy(&layout_, &layout) < 0) return QAVRA_ERROR_RESOURCE_EXHAUSTED;
  sample_format_ = sample_format;
  rate_ = rate;

  const char* failed_call = nullptr;
  const QavraAudioFormat& target = decoder.format();
  if (const int result = make_s16_converter(context_, layout_, sample_format_, rate_, target, failed_call)) {
    return fail(failed_call, result, target);
  }
  return QAVRA_ERROR_OK;
}

}  // namespace qavra::audio
