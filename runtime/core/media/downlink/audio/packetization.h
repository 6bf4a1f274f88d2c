/// Warns of a sender whose audio packets are so long that the video which follows them must move in jerks.
#pragma once

#include <qavra/media.h>

namespace qavra::media {

/// 0 for the codecs whose duration cannot be told from a packet's size.
uint32_t audio_packet_duration_ms(const QavraAudioEncodedFrame& frame);

/// The track mutex guards it.
struct DownlinkAudioPacketizationDiagnostics {
  uint64_t packet_count = 0;
  uint64_t oversized_count = 0;
  uint32_t max_packet_duration_ms = 0;
  uint32_t video_frame_interval_ms = 0;  // The last that was known.
};

/// `video_frame_interval_us` is 0 when it is not known now.
void update_audio_packetization_diagnostics(DownlinkAudioPacketizationDiagnostics& diagnostics,
                                            const QavraAudioEncodedFrame& frame, int64_t video_frame_interval_us,
                                            uint64_t downlink_id);

}  // namespace qavra::media
