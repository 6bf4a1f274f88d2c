/*
 * Plays marker tones into a sink and finds when they turn up in a source, so that two lists of
 * times give delays. Playing and Listening each own a stream and a thread that moves 5 ms blocks
 * until a stop flag or a stream error ends it. Listening passes its blocks through an OnsetFinder
 * and adds the times to a list shared under a lock.
 */
#include "media/sound_probe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace qavra::bench {
namespace {

constexpr std::size_t kBlockSamples = kProbeRate / 200;  // 5 ms
constexpr std::uint32_t kBlockBytes = kBlockSamples * sizeof(std::int16_t);
constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, kProbeRate, 1};

// UINT32_MAX leaves an attribute to the server. Playback aims at four blocks, which is 1920 bytes
// or 20 ms.
std::unique_ptr<pa_simple, void (*)(pa_simple*)> connect(const std::string& server, pa_stream_direction_t direction,
                                                         const std::string& device) {
  // Small buffers, so that the server's latency reports cover nearly all of the way.
  const pa_buffer_attr attributes{.maxlength = UINT32_MAX,
                                  .tlength = 4 * kBlockBytes,
                                  .prebuf = UINT32_MAX,
                                  .minreq = kBlockBytes,
                                  .fragsize = kBlockBytes};
  int error = 0;
  pa_simple* stream = pa_simple_new(server.c_str(), "qavra-bench", direction, device.c_str(), "probe", &kSpec, nullptr,
                                    &attributes, &error);
  if (!stream) throw std::runtime_error("the sound server refused a probe: " + std::string(pa_strerror(error)));
  return {stream, pa_simple_free};
}

std::vector<std::int16_t> make_marker() {
  constexpr double kHz = 1000;
  constexpr double kSeconds = 0.04;
  std::vector<std::int16_t> samples(static_cast<std::size_t>(kSeconds * kProbeRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Starts at its crest, so that its onset is as sharp as a codec lets it be.
    samples[i] = static_cast<std::int16_t>(16000 * std::cos(2 * std::numbers::pi * kHz * i / kProbeRate));
  }
  return samples;
}

}  // namespace

std::span<const std::int16_t> marker() {
  static const std::vector<std::int16_t> samples = make_marker();
  return samples;
}

// since_last_ counts the samples since the last loud one and carries over between blocks, so a
// tone that spans several blocks is reported once. A loud sample opens a new marker only after
// half a spacing: 500 * 48000 / 1000 / 2 = 12,000 samples at 48 kHz. The count starts huge, so the
// very first loud sample qualifies.
std::ptrdiff_t OnsetFinder::find(std::span<const std::int16_t> block) {
  const auto spacing = static_cast<std::int64_t>(kMarkerSpacing.count() * rate_ / 1000 / 2);
  std::ptrdiff_t onset = -1;
  for (std::size_t i = 0; i < block.size(); ++i, ++since_last_) {
    if (std::abs(block[i]) < kMarkerThreshold) continue;
    if (since_last_ >= spacing && onset < 0) onset = static_cast<std::ptrdiff_t>(i);
    since_last_ = 0;
  }
  return onset;
}

Listening::Listening(const std::string& server, const std::string& source)
    : stream_(connect(server, PA_STREAM_RECORD, source)), thread_([this] { run(); }) {}

Listening::~Listening() {
  // The thread looks at the flag between blocks, so join waits for the read in progress. stream_
  // is freed only after that.
  stopping_ = true;
  thread_.join();
}

Values Listening::onsets() const {
  const std::lock_guard lock(mutex_);
  return onsets_;
}

void Listening::run() {
  OnsetFinder finder(kProbeRate);
  std::array<std::int16_t, kBlockSamples> block{};
  while (!stopping_) {
    int error = 0;
    if (pa_simple_read(stream_.get(), block.data(), kBlockBytes, &error) < 0) return;
    const double read = now_ms();
    const pa_usec_t latency = pa_simple_get_latency(stream_.get(), &error);
    const std::ptrdiff_t onset = finder.find(block);
    if (onset < 0) continue;
    // The block's last sample was taken `latency` before now.
    const double after_onset_ms = 1000.0 * static_cast<double>(kBlockSamples - 1 - onset) / kProbeRate;
    const std::lock_guard lock(mutex_);
    // With onset 119, 120 samples follow it, or 2.5 ms; at a latency of 3000 us the marker is set
    // 5.5 ms before the read.
    onsets_.push_back(read - static_cast<double>(latency) / 1000 - after_onset_ms);
  }
}

Playing::Playing(const std::string& server, const std::string& sink)
    : stream_(connect(server, PA_STREAM_PLAYBACK, sink)), thread_([this] { run(); }) {}

Playing::~Playing() {
  stopping_ = true;
  thread_.join();
}

void Playing::run() {
  const auto period = static_cast<std::size_t>(kMarkerSpacing.count() * kProbeRate / 1000);
  std::vector<std::int16_t> sound(period);
  std::ranges::copy(marker(), sound.begin());
  // The period of 24,000 samples is exactly 100 blocks, so a write never runs past the end of
  // `sound`. Writes block while the buffer is full, which sets the pace.
  for (std::size_t position = 0; !stopping_; position = (position + kBlockSamples) % period) {
    int error = 0;
    if (pa_simple_write(stream_.get(), &sound[position], kBlockBytes, &error) < 0) return;
  }
}

// `later` must be in ascending order for the binary search. With `earlier` {100, 600} and `later`
// {640}, the first is 540 ms off and counts as lost, and the second gives 40.
Values delays_between(const Values& earlier, const Values& later, double from) {
  Values result;
  for (const double time : earlier) {
    if (time < from) continue;
    const auto next = std::ranges::lower_bound(later, time);
    const bool heard = next != later.end() && *next - time < kMarkerSpacing.count();
    result.push_back(heard ? *next - time : INFINITY);
  }
  return result;
}

}  // namespace qavra::bench
