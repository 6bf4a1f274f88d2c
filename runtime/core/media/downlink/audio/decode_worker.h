#pragma once

#include "media/downlink/audio/audio_track.h"

namespace qavra::media {

/// Turns the track's packets into decoded blocks, until it is stopped or the end of the stream has been played.
void run_downlink_audio_decode_worker(DownlinkAudioTrack& track);

}  // namespace qavra::media
