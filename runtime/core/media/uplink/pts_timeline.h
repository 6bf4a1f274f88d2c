#pragma once

#include <qavra/uplink.h>

#include <cstdint>
#include <mutex>
#include <optional>

/// The origin from which an uplink counts its presentation times.
struct QavraMediaPtsTimeline {
  std::mutex mutex;  // A leaf: guards the origin.
  std::optional<int64_t> origin_pts_us;
};

/// Gives the time since the origin, which the first call sets. An uplink stamps under the mutex that guards its pointer
/// to a shared timeline, so that the application may destroy one as soon as it has detached it.
int64_t qavra_media_uplink_pts_timeline_stamp(QavraMediaPtsTimeline* timeline, int64_t pts_us);
