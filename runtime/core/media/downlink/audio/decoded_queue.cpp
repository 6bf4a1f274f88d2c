/*
 * Keeps decoded blocks in playing order along with running totals of their samples and duration,
 * so those totals are read without walking the queue. Pop subtracts what push added, which holds
 * only while a queued block is left unchanged.
 */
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

// Counts single interleaved samples, not frames, and may stop inside a block when `out` is full.
size_t DownlinkAudioDecodedQueue::peek(std::span<int16_t> out) const {
  size_t copied = 0;
  for (auto block = blocks_.begin(); block != blocks_.end() && copied < out.size(); ++block) {
    const size_t count = std::min(block->samples.size(), out.size() - copied);
    std::copy_n(block->samples.begin(), count, out.begin() + static_cast<ptrdiff_t>(copied));
    copied += count;
  }
  return copied;
}

// Leaves out the last block's own length: blocks at 0, 20000 and 40000 us give 40000. Times that
// run backwards give 0.
int64_t DownlinkAudioDecodedQueue::buffered_duration_us() const {
  return empty() ? 0 : std::max<int64_t>(blocks_.back().pts_us - blocks_.front().pts_us, 0);
}

}  // namespace qavra::media
