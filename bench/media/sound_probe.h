/// The air around a device: what is played into a sink and heard from a source, on the sound server's own terms.
#pragma once

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "harness/timeline.h"

namespace qavra::bench {

/// The rate at which the probes play and listen, fine enough for a tenth of a millisecond.
inline constexpr std::uint32_t kProbeRate = 48000;

/// A short burst of tone, loud enough to stand out of silence after any codec.
std::span<const std::int16_t> marker();
/// Where a marker begins, in a block of any rate: the first sample whose magnitude passes this.
inline constexpr std::int16_t kMarkerThreshold = 4000;
/// Markers come no closer than this, and a second onset within it is the same marker.
inline constexpr Milliseconds kMarkerSpacing{500};

/// Finds the onsets of markers in a stream of mono blocks.
class OnsetFinder {
 public:
  explicit OnsetFinder(std::uint32_t rate) : rate_(rate) {}
  /// The index of the first sample of a marker that begins in `block`, or -1.
  std::ptrdiff_t find(std::span<const std::int16_t> block);

 private:
  std::uint32_t rate_;
  std::int64_t since_last_ = INT64_MAX / 2;  // In samples.
};

/// Listens to a source of a given server, and notes when each marker was in it: when the source took the sample, by
/// the monotonic clock, with the server's own report of how long the sample took to reach this process taken away.
class Listening {
 public:
  Listening(const std::string& server, const std::string& source);
  Listening(const Listening&) = delete;
  ~Listening();

  /// The times of the onsets so far, in order.
  Values onsets() const;

 private:
  void run();

  std::unique_ptr<pa_simple, void (*)(pa_simple*)> stream_;
  mutable std::mutex mutex_;
  Values onsets_;  // Guarded by mutex_.
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

/// Plays a marker every `kMarkerSpacing` of samples into a sink of a given server, and silence between them, until
/// it is destroyed.
class Playing {
 public:
  Playing(const std::string& server, const std::string& sink);
  Playing(const Playing&) = delete;
  ~Playing();

 private:
  void run();

  std::unique_ptr<pa_simple, void (*)(pa_simple*)> stream_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

/// For each onset in `earlier` from the time `from` on, how much later the first onset in `later` came; infinitely late
/// when none came within a marker spacing, as for a marker that was lost.
Values delays_between(const Values& earlier, const Values& later, double from);

}  // namespace qavra::bench
