/*
 * Makes 16-bit test sounds from formulas or speech programs, and measures them with sums of
 * products. Tones, sweeps and noise pass through one sampler, which evaluates a function of time
 * in seconds. Levels and the search for a sound share one integer dot product. Results are rounded
 * but not clamped, so amplitudes and gains must keep them within 16 bits.
 */
#include "support/sound.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "support/files.h"
#include "support/process.h"

namespace qavra::test {
namespace {

constexpr double kTurn = 2 * std::numbers::pi;

template <typename Wave>
Samples sample(uint32_t rate, double seconds, Wave wave) {
  Samples samples(std::lround(rate * seconds));
  // The 1.0 makes the division a floating one; in integers the time would advance only once per
  // second.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(std::lround(wave(1.0 * i / rate)));
  return samples;
}

/// Left out of the sanitizers' care, under which a search takes many seconds.
__attribute__((no_sanitize("address", "thread", "undefined"))) double dot(const int16_t* a, const int16_t* b,
                                                                          size_t size) {
  // One product is at most 2^30 and fits an int, but two of them can already reach 2^31, so the
  // sum needs 64 bits.
  int64_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += a[i] * b[i];
  return static_cast<double>(sum);
}

double energy(SampleSpan samples) { return dot(samples.data(), samples.data(), samples.size()); }

}  // namespace

Samples tone(uint32_t rate, double hz, double seconds, double amplitude) {
  return chirp(rate, hz, hz, seconds, amplitude);
}

Samples chirp(uint32_t rate, double from_hz, double to_hz, double seconds, double amplitude) {
  const double slope = (to_hz - from_hz) / seconds;
  // The phase is the integral of the frequency, hence half the slope. From 100 to 300 Hz in 2 s
  // the slope is 100, and the sweep ends after (100 + 100) * 2 = 400 turns.
  return sample(rate, seconds, [&](double t) { return amplitude * std::sin(kTurn * (from_hz + slope * t / 2) * t); });
}

Samples noise(uint32_t rate, double seconds, double amplitude) {
  // Seeded anew in each call, so two noises of equal rate and amplitude are not independent: the
  // shorter repeats the start of the longer.
  std::mt19937 random(1);
  return sample(rate, seconds, [&](double) { return std::uniform_real_distribution(-amplitude, amplitude)(random); });
}

Samples speech(uint32_t rate, double seconds) {
  const TempDir dir;
  output_of({"espeak-ng", "-w", dir / "speech.wav",
             "Good morning, can you hear me at your end? The line was rather noisy yesterday, so I moved the "
             "microphone away from the window. Please tell me if my voice comes back to you, or if the picture "
             "freezes while we talk about the plans for next week."});
  const Samples spoken = samples_from_bytes(
      output_of({"sox", "-D", "-v", "0.7", dir / "speech.wav", "-r", std::to_string(rate), "-t", "s16", "-"}));
  Samples samples(std::lround(rate * seconds));
  // Starts the sentences over when they are shorter than asked for, which takes at least one
  // spoken sample.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = spoken[i % spoken.size()];
  return samples;
}

Samples scaled(SampleSpan samples, double gain) {
  Samples result;
  for (const int16_t value : samples) result.push_back(static_cast<int16_t>(std::lround(value * gain)));
  return result;
}

Samples interleave(SampleSpan left, SampleSpan right) {
  Samples result;
  // The longer side is cut: {1, 2, 3} and {7, 8} give {1, 7, 2, 8}.
  for (size_t i = 0; i < std::min(left.size(), right.size()); ++i) result.insert(result.end(), {left[i], right[i]});
  return result;
}

Samples channel_of(SampleSpan interleaved, uint32_t channel, uint32_t channels) {
  Samples result;
  for (size_t i = channel; i < interleaved.size(); i += channels) result.push_back(interleaved[i]);
  return result;
}

Samples samples_from_bytes(std::string_view bytes) {
  // An odd byte at the end is dropped: 5 bytes make 2 samples.
  Samples samples(bytes.size() / sizeof(int16_t));
  std::copy_n(bytes.data(), samples.size() * sizeof(int16_t), reinterpret_cast<char*>(samples.data()));
  return samples;
}

std::string_view bytes_of(SampleSpan samples) {
  return {reinterpret_cast<const char*>(samples.data()), samples.size_bytes()};
}

double level_db(SampleSpan samples) {
  // The small term keeps the logarithm finite for silence. A tone of amplitude 8000 has a mean
  // square of 32 million and comes to about -15.3 dB.
  return 10 * std::log10(energy(samples) / samples.size() / (32768.0 * 32768.0) + 1e-10);
}

double tone_amplitude(SampleSpan samples, uint32_t rate, double hz) {
  std::complex<double> sum;
  for (size_t i = 0; i < samples.size(); ++i) sum += 1.0 * samples[i] * std::polar(1.0, kTurn * hz * i / rate);
  // A sine of amplitude A adds up to about A * size / 2 whatever its phase, hence the doubling. It
  // is exact over whole periods.
  return 2 * std::abs(sum) / samples.size();
}

Match find_sound(SampleSpan original, SampleSpan heard, size_t max_delay) {
  Match best{};
  double best_product = 0;
  // With 100 samples sought in 120, the last delay tried is 69, which leaves 51 to compare.
  for (size_t delay = 0; delay <= max_delay && delay + original.size() / 2 < heard.size(); ++delay) {
    const size_t size = std::min(original.size(), heard.size() - delay);
    const double product = dot(original.data(), &heard[delay], size);
    // Equal products keep the earlier delay. If none is positive, as with silence, the match stays
    // all zero; a positive one also rules out a zero energy below.
    if (product <= best_product) continue;
    best_product = product;
    const double signal = energy(original.first(size));
    const double found = energy(heard.subspan(delay, size));
    // The noise is the energy of the difference, multiplied out; the 1 keeps it above zero for an
    // exact copy. A copy at half level has correlation 1, but its noise is a quarter of the
    // signal: 6 dB.
    best = {.delay = delay,
            .correlation = product / std::sqrt(signal * found),
            .snr_db = 10 * std::log10(signal / (signal - 2 * product + found + 1))};
  }
  return best;
}

}  // namespace qavra::test
