/// Test sounds, and ways to measure what became of them. All are mono unless they say otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qavra::test {

using Samples = std::vector<int16_t>;
using SampleSpan = std::span<const int16_t>;

Samples tone(uint32_t rate, double hz, double seconds, double amplitude = 8000);
/// A linear sweep: unlike a tone, it matches itself at one position only.
Samples chirp(uint32_t rate, double from_hz, double to_hz, double seconds, double amplitude = 8000);
/// White, and the same on every run.
Samples noise(uint32_t rate, double seconds, double amplitude);
/// Synthesised sentences at a normal level.
Samples speech(uint32_t rate, double seconds);

Samples scaled(SampleSpan samples, double gain);
Samples interleave(SampleSpan left, SampleSpan right);
Samples channel_of(SampleSpan interleaved, uint32_t channel, uint32_t channels);

Samples samples_from_bytes(std::string_view bytes);
std::string_view bytes_of(SampleSpan samples);

/// The mean power in dB below full scale; about -100 for silence.
double level_db(SampleSpan samples);
/// The amplitude of the component at `hz`.
double tone_amplitude(SampleSpan samples, uint32_t rate, double hz);

/// Where a sound was found within another, and how faithfully.
struct Match {
  size_t delay;        ///< In samples.
  double correlation;  ///< 1 for the same shape at any level, about 0 for an unrelated one.
  double snr_db;       ///< Counts a change of level as noise.
};

/// Looks for `original` in `heard`, up to `max_delay` samples late. Delays that leave less than half of `original` to
/// compare are not tried.
Match find_sound(SampleSpan original, SampleSpan heard, size_t max_delay);

}  // namespace qavra::test
