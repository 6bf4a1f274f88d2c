/*
 * Publishes one track's playout position to the tracks that follow it. The playing side advances
 * the reading, the receiving side records jumps in the times, and a jump enters the reading only
 * when its frame plays. Followers are held weakly and called from a copy of the list, outside the
 * mutex.
 */
#include "media/downlink/clock_source.h"

#include <algorithm>
#include <utility>

#include "foundation/logger.h"

namespace qavra::media {
namespace {

constexpr Logger kLog{"downlink_clock"};

}  // namespace

DownlinkClockSource::Reading DownlinkClockSource::read() const {
  const std::lock_guard lock(mutex_);
  return reading_;
}

void DownlinkClockSource::advance(int64_t pts_us, int64_t arrived_us) {
  const std::lock_guard lock(mutex_);
  reading_.pts_us = pts_us;
  reading_.has_played = true;
  reading_.drained = false;
  // Jumps are queued in order of arrival, so checking the front is enough. With jumps that arrived
  // at 100 and 200, playing a frame that arrived at 150 counts only the first.
  for (; !unplayed_jumps_.empty() && unplayed_jumps_.front().arrived_us <= arrived_us; unplayed_jumps_.pop_front()) {
    reading_.jumped_us += unplayed_jumps_.front().by_us;
  }
}

void DownlinkClockSource::note_received(int64_t pts_us, int64_t now_us) {
  std::unique_lock lock(mutex_);
  const std::optional<int64_t> jump_us = received_jumps_.note(pts_us, now_us);
  if (!jump_us) return;
  // advance compares this arrival time with that of the played frame, so both must come from the
  // same clock.
  unplayed_jumps_.push_back({now_us, *jump_us});
  lock.unlock();
  static LogThrottle throttle;
  if (const auto count = throttle.tick()) {
    kLog.info("[clock_source_jump] count=%llu pts_us=%lld by_us=%lld source=%p", *count, ll{pts_us}, ll{*jump_us},
              static_cast<const void*>(this));
  }
}

void DownlinkClockSource::note_drained() {
  const std::lock_guard lock(mutex_);
  reading_.drained = true;
}

void DownlinkClockSource::reset() {
  // The followers stay listed, since they outlast a restart of the source.
  const std::lock_guard lock(mutex_);
  reading_ = {};
  received_jumps_ = {};
  unplayed_jumps_.clear();
}

void DownlinkClockSource::add_follower(const std::shared_ptr<DownlinkClockFollower>& follower) {
  const std::lock_guard lock(mutex_);
  // Removing by address first keeps a follower listed once and replaces a reference that may have
  // expired.
  std::erase_if(followers_, [&](const Entry& entry) { return entry.address == follower.get(); });
  followers_.push_back({follower.get(), follower});
}

void DownlinkClockSource::remove_follower(const DownlinkClockFollower* follower) {
  const std::lock_guard lock(mutex_);
  std::erase_if(followers_, [&](const Entry& entry) { return entry.address == follower; });
}

void DownlinkClockSource::wake_followers() const {
  for (const Entry& entry : followers()) {
    // Locking keeps the follower alive during the call. One that is already gone is skipped.
    if (const auto follower = entry.follower.lock()) follower->on_source_advanced();
  }
}

void DownlinkClockSource::dismiss_followers() {
  std::unique_lock lock(mutex_);
  // Taking the list out under the lock means that each listed follower is dismissed once, even if
  // two calls overlap.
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
    // Unknown intervals are passed over: -1, 33,333 and 16,667 give 16,667.
    if (interval_us > 0 && (shortest_us == 0 || interval_us < shortest_us)) shortest_us = interval_us;
  }
  return shortest_us;
}

std::vector<DownlinkClockSource::Entry> DownlinkClockSource::followers() const {
  const std::lock_guard lock(mutex_);
  return followers_;
}

}  // namespace qavra::media
