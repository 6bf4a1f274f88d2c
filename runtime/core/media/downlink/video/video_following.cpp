// Binds a video track's clock to other tracks.
#include "media/downlink/video/video_track.h"

namespace qavra::media {
namespace {

constexpr Logger kLog{"media_sync_coordinator"};

/// Held from a check for a cycle until the binding that it allowed, or two tracks could come to follow each other at
/// the same moment. Taken before a track's mutex.
constinit std::mutex g_follow_video_mutex;

std::shared_ptr<DownlinkVideoTrack> share(DownlinkVideoTrack& track) { return {track.shared_from_this(), &track}; }

std::shared_ptr<DownlinkVideoTrack> video_source_of(DownlinkVideoTrack& track) {
  const std::lock_guard lock(track.pipeline.mutex);
  return track.clock_binding.video_source.lock();
}

}  // namespace

bool qavra_media_sync_would_form_cycle(DownlinkVideoTrack& follower, DownlinkVideoTrack& source) {
  if (&follower == &source) {
    kLog.warn("[media_sync_cycle_check] done outcome=cycle reason=self_reference node=%p", &follower);
    return true;
  }
  for (auto node = video_source_of(source); node; node = video_source_of(*node)) {
    if (node.get() != &follower) continue;
    kLog.warn("[media_sync_cycle_check] done outcome=cycle follower=%p source=%p", &follower, &source);
    return true;
  }
  kLog.info("[media_sync_cycle_check] done outcome=no_cycle follower=%p source=%p", &follower, &source);
  return false;
}

template <typename Bind>
void DownlinkVideoTrack::rebind_clock(Bind bind) {
  const std::lock_guard lock(pipeline.mutex);
  if (clock_binding.source) clock_binding.source->remove_follower(this);
  bind();
  if (clock_binding.source) clock_binding.source->add_follower(share(*this));
  pipeline.condition.notify_all();
}

void DownlinkVideoTrack::follow_audio(const DownlinkTrack& audio) {
  // Binding anew would forget where the pictures' times have jumped.
  rebind_clock([&] {
    const bool bound =
        clock_binding.type == DownlinkClockSourceType::kFollowAudio && clock_binding.source == audio.clock;
    if (!bound) downlink_clock_follow_audio(clock_binding, audio.clock);
  });
}

QavraError DownlinkVideoTrack::follow_video(DownlinkVideoTrack& source) {
  const std::lock_guard lock(g_follow_video_mutex);
  if (qavra_media_sync_would_form_cycle(*this, source)) return QAVRA_ERROR_INVALID_ARGUMENT;
  rebind_clock([&] { downlink_clock_follow_video(clock_binding, source.clock, share(source)); });
  return QAVRA_ERROR_OK;
}

void DownlinkVideoTrack::use_self_timing() {
  rebind_clock([&] { downlink_clock_use_self(clock_binding); });
}

void DownlinkVideoTrack::on_source_gone(const DownlinkClockSource& source) {
  rebind_clock([&] {
    if (clock_binding.source.get() == &source) downlink_clock_use_self(clock_binding);
  });
}

}  // namespace qavra::media
