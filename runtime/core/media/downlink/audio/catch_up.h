/// Catching up on a backlog of sound: while the latency controller asks for speed, the render leaves out short
/// stretches where leaving them out is least heard, and crossfades over each seam. Nothing here reads a clock or
/// allocates, so it runs on the device's thread and is tested on made-up numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qavra::media {

/// Where a stretch is left out, in frames (samples per channel) from the start of what is about to be played.
struct DownlinkAudioCut {
  size_t at = 0;
  size_t length = 0;
};

/// The sizes of a cut at one sample rate.
struct DownlinkAudioCutLimits {
  explicit DownlinkAudioCutLimits(uint32_t rate)
      : fade(rate / 500), shortest(rate / 200), longest(rate / 50), stride(rate / 1000) {}

  size_t fade;      // 2 ms: short enough to pass unheard, long enough to make no click.
  size_t shortest;  // 5 ms.
  size_t longest;   // 20 ms: about two pitch periods of a low voice.
  size_t stride;    // Between the positions tried.
};

/// How much may be left out. The controller's speed says how fast to play, the backlog above its water mark how much
/// there is to catch up on. The track mutex guards it.
class DownlinkAudioCatchUp {
 public:
  /// The frames that a render of `frames` may leave out: as many as the speed makes up for (one for every frame
  /// played at speed 2), saved up to one longest cut, and never more than the backlog holds above `target_us`. 0 at
  /// speed 1, or when what may be left out is shorter than the shortest cut.
  size_t allowance(uint32_t speed, int64_t backlog_us, int64_t target_us, size_t frames, uint32_t rate);
  void note_cut(size_t length) { saved_ -= std::min(saved_, length); }

 private:
  size_t saved_ = 0;
};

/// Looks in `source` (interleaved) for the cut of `shortest` to `longest` frames, whose seam lies within the first
/// `frames`, whose two sides are most alike and quietest, so that a pause or a whole pitch period is left out. None
/// when even the best would make a step between neighbouring samples larger than `largest_step`, the largest that the
/// sound has had itself. `source` must hold `frames` + `longest` frames.
std::optional<DownlinkAudioCut> find_audio_cut(std::span<const int16_t> source, uint32_t channels, size_t frames,
                                               const DownlinkAudioCutLimits& limits, size_t longest, int largest_step);

/// Writes the first `out.size()` samples that `source` plays with `cut` left out, fading from the sound before the
/// cut into the sound after it over `fade` frames.
void splice_audio_cut(std::span<const int16_t> source, uint32_t channels, const DownlinkAudioCut& cut, size_t fade,
                      std::span<int16_t> out);

/// The largest difference between neighbouring samples of a channel.
int largest_audio_step(std::span<const int16_t> samples, uint32_t channels);

}  // namespace qavra::media
