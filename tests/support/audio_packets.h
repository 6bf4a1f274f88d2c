/// Audio packets from, and for, coders that are not ours: the ffmpeg and sox commands.
#pragma once

#include <qavra/media.h>

#include <vector>

#include "support/sound.h"

namespace qavra::test {

using AudioPacket = std::vector<uint8_t>;

/// Encodes interleaved samples with any audio codec, as a peer would send them. A packet lasts `packet_ms`, except for
/// AAC (1024 samples) and AMR-NB (20 ms; pauses, which are coded as comfort noise, are left out). AAC and Opus run at
/// `bit_rate`, or at 32 kbit/s a channel when it is 0.
std::vector<AudioPacket> encode_audio(QavraMediaCodec codec, const QavraAudioFormat& format, SampleSpan samples,
                                      uint32_t packet_ms = 20, uint32_t bit_rate = 0);

/// Decodes G.711 A-law, AAC or PCM packets to interleaved samples.
Samples decode_audio(QavraMediaCodec codec, const QavraAudioFormat& format, const std::vector<AudioPacket>& packets);

inline QavraAudioEncodedFrame audio_frame(QavraMediaCodec codec, const QavraAudioFormat& format,
                                          const AudioPacket& packet, int64_t pts_us = 0) {
  return {.codec = codec, .format = format, .pts_us = pts_us, .data = packet.data(), .size = packet.size()};
}

}  // namespace qavra::test
