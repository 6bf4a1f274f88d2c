#pragma once

#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "audio/format.h"
#include "media/frames.h"

namespace qavra::media {

/// The sound of one packet.
struct DownlinkAudioDecodedBlock {
  uint32_t samples_per_channel() const { return static_cast<uint32_t>(samples.size() / format.channels); }
  int64_t duration_us() const { return audio::duration_us(format, samples.size()); }

  QavraAudioFormat format{};
  int64_t pts_us = 0;
  DownlinkLocalLatencyTrace trace;
  std::vector<int16_t> samples;  // Interleaved.
};

/// The blocks between the decoder and the device. The track mutex guards it.
class DownlinkAudioDecodedQueue {
 public:
  static constexpr size_t kCapacity = 32;

  /// The decoder takes a packet only while there is room, so a push cannot be refused.
  void push(DownlinkAudioDecodedBlock block);
  std::optional<DownlinkAudioDecodedBlock> pop();

  size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  bool full() const { return size() >= kCapacity; }
  /// Per channel.
  size_t buffered_samples() const { return buffered_samples_; }
  int64_t carried_duration_us() const { return carried_duration_us_; }
  /// From the first block's time to the last one's.
  int64_t buffered_duration_us() const;
  /// Copies the samples of the first blocks into `out`, as far as they go, leaving them queued. Returns the count.
  size_t peek(std::span<int16_t> out) const;

 private:
  std::deque<DownlinkAudioDecodedBlock> blocks_;
  size_t buffered_samples_ = 0;
  int64_t carried_duration_us_ = 0;
};

}  // namespace qavra::media
