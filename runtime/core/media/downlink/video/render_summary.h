#pragma once

#include <qavra/video_io.h>

#include "foundation/logger.h"

namespace qavra::media {

inline constexpr Logger kVideoRenderLog{"downlink_video_render"};

/// Counts one call of a vout into the line that all video downlinks of the process share, every 5 s. Any thread.
void record_render_summary(const QavraVideoVout* vout, int64_t pts_us, QavraError error, int64_t start_us,
                           int64_t done_us);

}  // namespace qavra::media
