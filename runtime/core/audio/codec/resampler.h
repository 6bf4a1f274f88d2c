#pragma once

#include <qavra/error.h>
#include <qavra/media.h>

#include <cstddef>
#include <span>

#include "audio/codec/ffmpeg_codec.h"

namespace qavra::audio {

/// Makes `context` convert from the given input to interleaved 16-bit samples in `target`'s rate and channel count.
/// Gives 0, or the error of the FFmpeg call that `failed_call` then names.
int make_s16_converter(ffmpeg::Resampler& context, const AVChannelLayout& layout, AVSampleFormat format, int rate,
                       const QavraAudioFormat& target, const char*& failed_call);

/// The most samples per channel that `context` can give for `count` more at `rate`, with those it holds back.
int64_t converted_capacity(SwrContext& context, int rate, int64_t count, const QavraAudioFormat& target);

/// Converts what a decoder puts out to the interleaved 16-bit format that the decoder was made for. It holds a few
/// samples back between frames, and is rebuilt only when the decoder's output changes its shape.
class Resampler {
 public:
  struct Counts {
    size_t converted;  // Samples per channel.
    size_t expected;   // What they would be if none were held back.
  };

  Resampler() = default;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler() { av_channel_layout_uninit(&layout_); }

  /// Converts the decoder's current frame.
  QavraError convert(const FfmpegDecoder& decoder, std::span<int16_t> out, Counts& counts);

 private:
  QavraError adapt_to(const FfmpegDecoder& decoder);

  ffmpeg::Resampler context_;

  // The input that `context_` was built for.
  AVChannelLayout layout_{};
  AVSampleFormat sample_format_ = AV_SAMPLE_FMT_NONE;
  int rate_ = 0;
};

}  // namespace qavra::audio
