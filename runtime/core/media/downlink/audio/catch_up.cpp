/*
 * Shortens sound that lags behind by cutting out a stretch and cross-fading over the seam. The
 * allowance says how many frames may go, find_audio_cut looks for the least audible place within
 * that, and splice_audio_cut writes the result. Finding and splicing must use the same fade,
 * because the seam is judged on the very samples that faded produces. Lengths and positions are in
 * frames, while the spans hold interleaved samples.
 */
#include "media/downlink/audio/catch_up.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace qavra::media {
namespace {

int16_t faded(int16_t from, int16_t to, size_t step, size_t fade) {
  // Weights run from 1 to fade out of fade + 1, so neither end is repeated: from 0 to 100 with a
  // fade of 3 gives 25, 50, 75.
  const auto weight = static_cast<int64_t>(step + 1);
  return static_cast<int16_t>(from + (int64_t{to} - from) * weight / static_cast<int64_t>(fade + 1));
}

/// Unlike samples, and loud ones, cost the most: either would be heard at the seam.
int64_t seam_cost(std::span<const int16_t> source, uint32_t channels, size_t at, size_t length, size_t fade) {
  int64_t cost = 0;
  for (size_t i = at * channels; i < (at + fade) * channels; ++i) {
    const int64_t before = source[i];
    const int64_t after = source[i + length * channels];
    // Two samples of 100 cost 0 + 5000, while 0 against 100 costs 10000 + 2500. Silence on both
    // sides costs nothing.
    cost += (before - after) * (before - after) + (before * before + after * after) / 4;
  }
  return cost;
}

/// The largest step of the spliced sound around its seam, from the sample before the fade to the first after it.
int seam_step(std::span<const int16_t> source, uint32_t channels, const DownlinkAudioCut& cut, size_t fade) {
  const auto spliced = [&](size_t frame, uint32_t channel) {
    if (frame < cut.at) return source[frame * channels + channel];
    if (frame >= cut.at + fade) return source[(frame + cut.length) * channels + channel];
    return faded(source[frame * channels + channel], source[(frame + cut.length) * channels + channel], frame - cut.at,
                 fade);
  };
  int largest = 0;
  for (uint32_t channel = 0; channel < channels; ++channel) {
    // Starts at 1 at the least, as frame 0 has none before it. The last round compares the end of
    // the fade with the first frame after it.
    for (size_t frame = std::max<size_t>(cut.at, 1); frame <= cut.at + fade; ++frame) {
      largest = std::max(largest, std::abs(spliced(frame, channel) - spliced(frame - 1, channel)));
    }
  }
  return largest;
}

}  // namespace

size_t DownlinkAudioCatchUp::allowance(uint32_t speed, int64_t backlog_us, int64_t target_us, size_t frames,
                                       uint32_t rate) {
  const DownlinkAudioCutLimits limits(rate);
  if (speed <= 1) {
    saved_ = 0;
    return 0;
  }
  // At speed 2 a render of 480 frames saves up 480, at speed 3 it saves 960. The cap keeps a long
  // wait from building up more than one longest cut.
  saved_ = std::min(saved_ + (speed - 1) * frames, limits.longest);
  const int64_t excess_us = backlog_us - target_us;
  // Only what lies above the target may go: 40000 us too much at 48000 Hz is 1920 frames.
  const size_t excess = excess_us > 0 ? static_cast<size_t>(excess_us * rate / 1'000'000) : 0;
  const size_t allowed = std::min(saved_, excess);
  // Too little for a cut gives 0 but stays in saved_, so small renders add up to one.
  return allowed >= limits.shortest ? allowed : 0;
}

std::optional<DownlinkAudioCut> find_audio_cut(std::span<const int16_t> source, uint32_t channels, size_t frames,
                                               const DownlinkAudioCutLimits& limits, size_t longest, int largest_step) {
  const size_t fade = limits.fade;
  // Past these tests there is at least one position and one length to try, so best gets set, and
  // no read goes beyond the source.
  if (channels == 0 || fade == 0 || frames <= fade || longest < limits.shortest ||
      source.size() < (frames + longest) * channels) {
    return std::nullopt;
  }
  DownlinkAudioCut best;
  int64_t best_cost = std::numeric_limits<int64_t>::max();
  // The seam ends before the last frame, so that the sample after the fade is in `source` too.
  for (size_t at = 0; at + fade < frames; at += std::max<size_t>(limits.stride, 1)) {
    for (size_t length = limits.shortest; length <= longest; ++length) {
      const int64_t cost = seam_cost(source, channels, at, length, fade);
      // On a tie the earlier position wins, and then the shorter cut.
      if (cost < best_cost) {
        best_cost = cost;
        best = {at, length};
      }
    }
  }
  // Only the cheapest cut is tested; if its seam steps too far, no other is tried and nothing is
  // cut.
  if (seam_step(source, channels, best, fade) > largest_step) return std::nullopt;
  return best;
}

void splice_audio_cut(std::span<const int16_t> source, uint32_t channels, const DownlinkAudioCut& cut, size_t fade,
                      std::span<int16_t> out) {
  const size_t seam = cut.at * channels;
  const size_t skipped = cut.length * channels;
  // Needs out.size() + skipped samples of source. In mono, with a cut at 2 of length 5 and a fade
  // of 3, outputs 0 and 1 are copied, 2 to 4 blend sources 2 to 4 with 7 to 9, and 5 is source 10.
  for (size_t i = 0; i < out.size(); ++i) {
    if (i < seam) {
      out[i] = source[i];
    } else if (i < seam + fade * channels) {
      out[i] = faded(source[i], source[i + skipped], (i - seam) / channels, fade);
    } else {
      out[i] = source[i + skipped];
    }
  }
}

int largest_audio_step(std::span<const int16_t> samples, uint32_t channels) {
  int largest = 0;
  // Compares samples of the same channel, one frame apart. Fewer than two frames give 0.
  for (size_t i = channels; i < samples.size(); ++i) {
    largest = std::max(largest, std::abs(samples[i] - samples[i - channels]));
  }
  return largest;
}

}  // namespace qavra::media
