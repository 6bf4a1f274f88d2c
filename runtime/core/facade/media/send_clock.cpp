#include "facade/media/send_clock.h"

#include <qavra/uplink.h>

#include "foundation/ownership.h"
#include "media/uplink/pts_timeline.h"

namespace qavra::facade {
namespace {

QavraMediaPtsTimeline* create_timeline() {
  QavraMediaPtsTimeline* timeline = nullptr;
  qavra_media_uplink_pts_source_create(&timeline);
  return timeline;
}

}  // namespace

SendClock::SendClock() : timeline_(create_timeline()) {}

void SendClock::restart() {
  if (timeline_) {
    const std::lock_guard lock(timeline_->mutex);
    timeline_->origin_pts_us.reset();
  }
  const std::lock_guard lock(mutex_);
  application_offset_us_.reset();
}

std::int64_t SendClock::from_application(std::int64_t pts_us, std::int64_t now_us) {
  // Unsigned, because an application may give any time at all: the distances come out right modulo 2^64.
  const auto pts = static_cast<std::uint64_t>(pts_us);
  const std::lock_guard lock(mutex_);
  if (!application_offset_us_) application_offset_us_ = static_cast<std::uint64_t>(now_us) - pts;
  return static_cast<std::int64_t>(pts + *application_offset_us_);
}

std::int64_t SendClock::stamp(std::int64_t pts_us) {
  return timeline_ ? qavra_media_uplink_pts_timeline_stamp(timeline_, pts_us) : pts_us;
}

SendClock& send_clock() { return immortal<SendClock>(); }

}  // namespace qavra::facade
