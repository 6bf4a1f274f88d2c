#include "media/uplink/pts_timeline.h"

#include <new>

#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"
#include "foundation/logger.h"

using namespace qavra;

namespace {

constexpr Logger kLog{"media_uplink_pts_source"};

}  // namespace

int64_t qavra_media_uplink_pts_timeline_stamp(QavraMediaPtsTimeline* timeline, int64_t pts_us) {
  if (!timeline) {
    kLog.warn("[uplink_pts_timeline_stamp] skipped reason=timeline_null source_pts_us=%lld", ll{pts_us});
    return pts_us;
  }
  const std::lock_guard lock(timeline->mutex);
  if (!timeline->origin_pts_us) {
    timeline->origin_pts_us = pts_us;
    kLog.info("[uplink_pts_timeline_stamp] step=init origin_pts_us=%lld", ll{pts_us});
  }
  // Unsigned, so that a time far from the origin wraps instead of overflowing.
  const auto stamped_us =
      static_cast<int64_t>(static_cast<uint64_t>(pts_us) - static_cast<uint64_t>(*timeline->origin_pts_us));
  // Only an application's time can come before an origin that was set at the runtime's start.
  static LogThrottle negative_throttle;
  if (stamped_us < 0 && negative_throttle.tick()) {
    kLog.warn("[uplink_pts_timeline_stamp] abnormal reason=negative_stamped_pts source=%lld origin=%lld stamped=%lld",
              ll{pts_us}, ll{*timeline->origin_pts_us}, ll{stamped_us});
  }
  return stamped_us;
}

QavraError qavra_media_uplink_pts_source_create(QavraMediaPtsTimeline** out_pts_source) {
  if (!out_pts_source) {
    kLog.error("[uplink_pts_source_create] failed reason=invalid_argument");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  std::shared_ptr<QavraMediaPtsTimeline> created = try_make_handle<QavraMediaPtsTimeline>();
  *out_pts_source = nullptr;
  if (created) exception_barrier([&] { *out_pts_source = publish(std::move(created)); });
  if (*out_pts_source) return QAVRA_ERROR_OK;
  kLog.error("[uplink_pts_source_create] failed reason=allocation_failed");
  return QAVRA_ERROR_RESOURCE_EXHAUSTED;
}

void qavra_media_uplink_pts_source_destroy(QavraMediaPtsTimeline* pts_source) {
  if (!pts_source) return kLog.warn("[uplink_pts_source_destroy] skipped reason=pts_source_null");
  // An uplink that still uses it keeps it until the uplink lets go.
  if (!end_live_handle(pts_source)) {
    kLog.warn("[uplink_pts_source_destroy] skipped reason=pts_source_destroyed pts_source=%p", pts_source);
  }
}
