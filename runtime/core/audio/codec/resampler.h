#pragma once

#include <qavra/error.h>
#include <qavra/media.h>

#include <cstddef>
#include <span>

#include "audio/codec/ffmpeg_codec.h"

namespace qavra::audio {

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
