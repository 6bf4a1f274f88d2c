/*
 * Puts the times of all inputs on one timeline. An encoded input gets an offset with its first
 * frame in from_application and keeps it until restart or forget; stamp then counts from the
 * origin that restart sets.
 */
#include "facade/media/send_clock.h"

#include <qavra/uplink.h>

#include <algorithm>
#include <cstdlib>

#include "foundation/logger.h"
#include "foundation/ownership.h"
#include "media/uplink/pts_timeline.h"

namespace qavra::facade {
namespace {

constexpr Logger kLog{"send_clock"};

QavraMediaPtsTimeline* create_timeline() {
  QavraMediaPtsTimeline* timeline = nullptr;
  qavra_media_uplink_pts_source_create(&timeline);
  return timeline;
}

}  // namespace

SendClock::SendClock() : timeline_(create_timeline()) {}

void SendClock::restart(std::int64_t now_us) {
  if (timeline_) {
    const std::lock_guard lock(timeline_->mutex);
    timeline_->origin_pts_us = now_us;
  }
  // Raising the number makes every earlier placement stale at once, without a walk through the
  // inputs.
  const std::lock_guard lock(mutex_);
  ++runtime_;
  application_offsets_us_.clear();
}

// Say the first input submits time 0 at 5,000,000, which gives offset 5,000,000. Another submits
// 1,000,000 at 6,300,000: 1,000,000 + 5,000,000 - 6,300,000 = -300,000, within two seconds, so it
// shares that offset and lands on 6,000,000.
std::int64_t SendClock::from_application(Placement& placement, std::int64_t pts_us, std::int64_t now_us) {
  // Unsigned, because an application may give any time at all: the distances come out right modulo 2^64.
  const auto pts = static_cast<std::uint64_t>(pts_us);
  const auto now = static_cast<std::uint64_t>(now_us);
  const std::lock_guard lock(mutex_);
  if (placement.runtime != runtime_) {
    const auto near = std::ranges::find_if(application_offsets_us_, [&](std::uint64_t offset_us) {
      return std::abs(static_cast<std::int64_t>(pts + offset_us - now)) <= kSameClockUs;
    });
    std::uint64_t offset_us = now - pts;
    if (near != application_offsets_us_.end()) {
      offset_us = *near;
    } else {
      application_offsets_us_.push_back(offset_us);
      kLog.info("[send_clock_place] clock=%zu first_pts_us=%lld submitted_us=%lld", application_offsets_us_.size(),
                ll{pts_us}, ll{now_us});
    }
    placement = {runtime_, offset_us};
  }
  return static_cast<std::int64_t>(pts + placement.offset_us);
}

// 0 never matches, since runtime_ starts at 1 and only rises.
void SendClock::forget(Placement& placement) {
  const std::lock_guard lock(mutex_);
  placement.runtime = 0;
}

std::int64_t SendClock::stamp(std::int64_t pts_us) {
  return timeline_ ? qavra_media_uplink_pts_timeline_stamp(timeline_, pts_us) : pts_us;
}

SendClock& send_clock() { return immortal<SendClock>(); }

}  // namespace qavra::facade
