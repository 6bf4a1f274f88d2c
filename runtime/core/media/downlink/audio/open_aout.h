#pragma once

#include "media/downlink/audio/audio_track.h"
#include "media/downlink/audio/stream_processor.h"

namespace qavra::media {

/// Opens the track's device in `format`, and with it the processor, unless that is done already. INVALID_ARGUMENT when
/// it is open in another format. A failed open is posted to the observer, and refuses all later submits. Called on the
/// decode worker with no lock held.
QavraError downlink_audio_ensure_aout_open(DownlinkAudioTrack& track, const QavraAudioFormat& format,
                                           DownlinkAudioStreamProcessor& processor);

}  // namespace qavra::media
