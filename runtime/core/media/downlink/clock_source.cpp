#include "media/downlink/clock_source.h"

#include <algorithm>
#include <utility>

namespace qavra::media {

DownlinkClockSource::Reading DownlinkClockSource::read() const {
  const std::lock_guard lock(mutex_);
  return reading_;
}

void DownlinkClockSource::advance(int64_t pts_us, int64_t buffered_us, int64_t now_us) {
  const std::lock_guard lock(mutex_);
  reading_.pts_us = pts_us;
  reading_.has_played = true;
  reading_.drained = false;
  reading_.buffered_us = buffered_us;
  reading_.measured_us = reading_.advanced_us = now_us;
}

void DownlinkClockSource::note_buffered(int64_t buffered_us, int64_t now_us) {
  const std::lock_guard lock(mutex_);
  reading_.buffered_us = buffered_us;
  reading_.measured_us = now_us;
}

void DownlinkClockSource::note_received(int64_t now_us, int64_t interval_us) {
  // Short packets come in bursts of a few, with that much time between them.
  constexpr int64_t kShortestPauseUs = 100'000;
  const std::lock_guard lock(mutex_);
  const int64_t last_us = std::exchange(reading_.received_us, now_us);
  if (last_us == 0 || now_us - last_us > reading_.pause_us) reading_.arriving_since_us = now_us;
  reading_.interval_us = std::max<int64_t>(interval_us, 0);
  reading_.pause_us = std::max(kShortestPauseUs, 2 * reading_.interval_us);
}

void DownlinkClockSource::note_drained() {
  const std::lock_guard lock(mutex_);
  reading_.drained = true;
}

void DownlinkClockSource::reset() {
  const std::lock_guard lock(mutex_);
  reading_ = {};
}

void DownlinkClockSource::add_follower(const std::shared_ptr<DownlinkClockFollower>& follower) {
  const std::lock_guard lock(mutex_);
  std::erase_if(followers_, [&](const Entry& entry) { return entry.address == follower.get(); });
  followers_.push_back({follower.get(), follower});
}

void DownlinkClockSource::remove_follower(const DownlinkClockFollower* follower) {
  const std::lock_guard lock(mutex_);
  std::erase_if(followers_, [&](const Entry& entry) { return entry.address == follower; });
}

void DownlinkClockSource::wake_followers() const {
  for (const Entry& entry : followers()) {
    if (const auto follower = entry.follower.lock()) follower->on_source_advanced();
  }
}

void DownlinkClockSource::dismiss_followers() {
  std::unique_lock lock(mutex_);
  const std::vector<Entry> dismissed = std::exchange(followers_, {});
  lock.unlock();
  for (const Entry& entry : dismissed) {
    if (const auto follower = entry.follower.lock()) follower->on_source_gone(*this);
  }
}

int64_t DownlinkClockSource::shortest_follower_frame_interval_us() const {
  int64_t shortest_us = 0;
  for (const Entry& entry : followers()) {
    const auto follower = entry.follower.lock();
    const int64_t interval_us = follower ? follower->input_frame_interval_us() : 0;
    if (interval_us > 0 && (shortest_us == 0 || interval_us < shortest_us)) shortest_us = interval_us;
  }
  return shortest_us;
}

std::vector<DownlinkClockSource::Entry> DownlinkClockSource::followers() const {
  const std::lock_guard lock(mutex_);
  return followers_;
}

}  // namespace qavra::media
