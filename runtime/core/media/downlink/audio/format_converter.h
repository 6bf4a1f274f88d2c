#pragma once

#include <qavra/media.h>

#include <optional>
#include <vector>

#include "foundation/ffmpeg.h"

namespace qavra::media {

/// Brings a stream's sound to the format that its device was opened in. A peer that restarts its input with other
/// options goes on in another rate, channel count or codec; the device, its volume and the processor stay as they are,
/// and playout goes on without a gap. The decode worker owns it.
class DownlinkAudioFormatConverter {
 public:
  /// The interleaved samples of `from` in `to`; the samples themselves when the two are alike. None if they cannot be
  /// converted. A few samples are held back between calls, so a stream in the one format flows on unbroken.
  std::optional<std::vector<int16_t>> convert(std::vector<int16_t> samples, const QavraAudioFormat& from,
                                              const QavraAudioFormat& to);

 private:
  bool adapt(const QavraAudioFormat& from, const QavraAudioFormat& to);

  ffmpeg::Resampler context_;
  QavraAudioFormat from_{};  // What `context_` was made for.
  QavraAudioFormat to_{};
};

}  // namespace qavra::media
