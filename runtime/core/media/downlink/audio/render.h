/// The device's side of an audio downlink. It only moves samples that are decoded already, and never waits for more.
#pragma once

#include "media/downlink/audio/audio_track.h"

namespace qavra::media {

struct DownlinkAudioRenderStepResult {
  size_t rendered_samples = 0;  // Interleaved.
  int64_t start_pts_us = kNoPts;
  int64_t end_pts_us = kNoPts;
  int64_t end_arrived_us = 0;  // When the block that it ends in arrived.
  bool hold_active = false;
  bool became_rendering = false;
  bool emit_buffering = false;
  int64_t render_gap_us = 0;
  DownlinkAudioDepths depths;
};

/// Fills as much of `buffer` as it can and keeps the books. The track mutex is held, and the device is open.
DownlinkAudioRenderStepResult downlink_audio_render_step(DownlinkAudioTrack& track, std::span<int16_t> buffer,
                                                         int64_t now_us);

/// The device's render callback; its user data is the downlink's handle. It rewrites the frame's length and time to
/// describe what was rendered.
int downlink_audio_track_render_callback(QavraAudioAout* aout, QavraAudioPcmFrame* frame, void* user_data);

}  // namespace qavra::media
