/*
 * Runs mono 16-bit sound through one library instance that cancels echo, suppresses noise and
 * adapts gain. Creation fixes the options and the gain mode, then applies the first configuration,
 * which later calls may replace. Capture and render sound are each cut into 10 ms blocks of
 * floats, and only the capture side is converted back and written out. Both take the block length
 * from the stored sample rate, so a configuration has to be applied before any sound arrives.
 */
#include "audio/processor/audio_processing_apm.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/format.h"
#include "audio/processor/apm_options.h"

namespace qavra::audio {
namespace {

constexpr int32_t kOff = 0;
constexpr int32_t kLow = 1;
// Level 2 has no name here: like any unlisted value, it takes the default branch of the switches
// below.
constexpr int32_t kHigh = 3;

/// The library wants a delay before every block. None is known, so it is told to find the echo by itself.
constexpr int kUnknownDelayMs = 0;

using Block = std::array<float, QAVRA_AUDIO_SAMPLE_RATE_16000 / kBlocksPerSecond>;

struct GainPreset {
  int headroom_db;
  int compression_gain_db;
};

// The target is given as decibels below full scale, so kHigh aims at -3 dBFS with up to 15 dB of
// gain. kOff gets the default preset too, which has no effect because configure_gain then disables
// the control.
GainPreset gain_preset(int32_t level) {
  switch (level) {
    case kLow: return {.headroom_db = 5, .compression_gain_db = 8};
    case kHigh: return {.headroom_db = 3, .compression_gain_db = 15};
    default: return {.headroom_db = 5, .compression_gain_db = 15};
  }
}

webrtc::NoiseSuppression::Level suppression_level(int32_t level) {
  switch (level) {
    case kLow: return webrtc::NoiseSuppression::kLow;
    case kHigh: return webrtc::NoiseSuppression::kHigh;
    default: return webrtc::NoiseSuppression::kModerate;
  }
}

void configure_gain(webrtc::GainControl& gain, int32_t level) {
  const GainPreset preset = gain_preset(level);
  gain.set_target_level_dbfs(preset.headroom_db);
  gain.set_compression_gain_db(preset.compression_gain_db);
  gain.Enable(level != kOff);
}

webrtc::StreamConfig mono_stream(uint32_t rate) { return webrtc::StreamConfig(static_cast<int>(rate), 1); }

float to_amplitude(int16_t sample) { return sample / kFullScale; }

// The clamp comes before the narrowing cast: a product of 40000 becomes 32767, where the cast
// alone would wrap it to -25536.
int16_t to_sample(float amplitude) {
  return static_cast<int16_t>(std::clamp<long>(std::lrint(amplitude * kFullScale), INT16_MIN, INT16_MAX));
}

}  // namespace

std::unique_ptr<Apm> Apm::create(const QavraAudioProcessorConfig& config) {
  webrtc::Config options;  // Owns what it is given.
  options.Set(new webrtc::ExtendedFilter(true));
  options.Set(new webrtc::DelayAgnostic(true));
  options.Set(new webrtc::ExperimentalAgc(false));  // That one expects to steer the microphone's own gain.
  std::unique_ptr<webrtc::AudioProcessing> library(webrtc::AudioProcessing::Create(options));
  if (!library) return nullptr;
  // Gain is applied to the samples themselves. configure() leaves the mode and the limiter as they
  // are set here.
  library->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
  library->gain_control()->enable_limiter(true);

  auto apm = std::make_unique<Apm>(std::move(library));
  apm->configure(config);
  return apm;
}

Apm::Apm(std::unique_ptr<webrtc::AudioProcessing> library) : library_(std::move(library)) {}

Apm::~Apm() = default;

void Apm::configure(const QavraAudioProcessorConfig& config) {
  // The rate starts at 0, so the first configuration reaches Initialize. Later ones skip it at an
  // unchanged rate, because it discards the adapted state.
  if (config.sample_rate != sample_rate_) {
    sample_rate_ = config.sample_rate;
    const webrtc::StreamConfig stream = mono_stream(sample_rate_);
    library_->Initialize({{stream, stream, stream, stream}});
  }
  library_->echo_cancellation()->Enable(config.aec_mode != kOff);
  library_->noise_suppression()->set_level(suppression_level(config.ans_level));
  library_->noise_suppression()->Enable(config.ans_level != kOff);
  // The high-pass filter has no setting of its own: it runs at ans_level 3 and stays off at 1.
  library_->high_pass_filter()->Enable(config.ans_level == kHigh);
  configure_gain(*library_->gain_control(), config.agc_level);
}

int Apm::process_capture(std::span<const int16_t> in, std::span<int16_t> out) {
  const webrtc::StreamConfig stream = mono_stream(sample_rate_);
  const size_t size = stream.num_frames();
  // Sized for 16 kHz, which is 160 samples; 8 kHz uses the first 80. A higher rate would need a
  // larger block.
  Block block;
  float* const channel = block.data();
  // The input must be whole blocks, or the last subspan would reach past its end. At 16 kHz, 320
  // samples give offsets 0 and 160.
  for (size_t offset = 0; offset < in.size(); offset += size) {
    std::ranges::transform(in.subspan(offset, size), channel, to_amplitude);
    library_->set_stream_delay_ms(kUnknownDelayMs);
    // An error ends the loop at once, with the blocks before it already written to `out`.
    if (const int result = library_->ProcessStream(&channel, stream, stream, &channel)) return result;
    std::transform(channel, channel + size, &out[offset], to_sample);
  }
  return 0;
}

int Apm::process_render(std::span<const int16_t> in) {
  const webrtc::StreamConfig stream = mono_stream(sample_rate_);
  const size_t size = stream.num_frames();
  Block block;
  float* const channel = block.data();
  for (size_t offset = 0; offset < in.size(); offset += size) {
    std::ranges::transform(in.subspan(offset, size), channel, to_amplitude);
    // The library's output lands in the scratch block and is dropped; the played sound itself
    // stays unchanged.
    if (const int result = library_->ProcessReverseStream(&channel, stream, stream, &channel)) return result;
  }
  return 0;
}

}  // namespace qavra::audio
