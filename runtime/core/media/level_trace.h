#pragma once

#include <qavra/media.h>

#include <atomic>

#include "foundation/logger.h"
#include "media/frames.h"

namespace qavra::media {

/// Now and then logs how loud the sound is at one point of the pipelines, so that a log shows where a call went silent.
/// One instance serves the whole process.
class LevelTrace {
 public:
  constexpr LevelTrace(Logger log, const char* event) : log_(log), event_(event) {}

  void note(const QavraAudioPcmFrame& frame);

 private:
  const Logger log_;
  const char* const event_;
  LogThrottle throttle_;
  std::atomic<int64_t> last_pts_us_{kNoPts};
};

}  // namespace qavra::media
