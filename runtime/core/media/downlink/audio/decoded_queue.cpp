#include "media/downlink/audio/decoded_queue.h"

#include <algorithm>

namespace qavra::media {

void DownlinkAudioDecodedQueue::push(DownlinkAudioDecodedBlock block) {
  const DownlinkAudioDecodedBlock& added = blocks_.emplace_back(std::move(block));
  buffered_samples_ += added.samples_per_channel();
  carried_duration_us_ += added.duration_us();
}

std::optional<DownlinkAudioDecodedBlock> DownlinkAudioDecodedQueue::pop() {
  if (empty()) return std::nullopt;
  DownlinkAudioDecodedBlock block = std::move(blocks_.front());
  blocks_.pop_front();
  buffered_samples_ -= block.samples_per_channel();
  carried_duration_us_ -= block.duration_us();
  return block;
}

int64_t DownlinkAudioDecodedQueue::buffered_duration_us() const {
  return empty() ? 0 : std::max<int64_t>(blocks_.back().pts_us - blocks_.front().pts_us, 0);
}

}  // namespace qavra::media
