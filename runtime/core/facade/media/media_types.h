/// Between the library's codecs and formats and the transport's header fields.
#pragma once

#include <qavra/media.h>
#include <qavra/transport.h>

#include <optional>

namespace qavra::facade {

QavraTransportFrameHeader transport_header_for(const QavraAudioEncodedFrame& frame);
QavraTransportFrameHeader transport_header_for(const QavraVideoEncodedFrame& frame);

/// 0 for a type that is not one of theirs.
QavraMediaCodec audio_codec_for_transport_media_type(uint8_t media_type);
QavraMediaCodec video_codec_for_transport_media_type(uint8_t media_type);

/// Nothing, after a log line, if the flags name no format or the length does not fit the codec. The time is the
/// header's, as a `WireTimeReader` reads it.
std::optional<QavraAudioEncodedFrame> parse_audio_frame_header(const QavraTransportAudioFrame& frame,
                                                               QavraMediaCodec codec, int64_t pts_us);
QavraVideoEncodedFrame parse_video_frame_header(const QavraTransportVideoFrame& frame, QavraMediaCodec codec,
                                                int64_t pts_us);

}  // namespace qavra::facade
