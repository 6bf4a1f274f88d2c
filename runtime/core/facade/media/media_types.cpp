/*
 * Translates between the library's encoded frames and the transport's header fields, in both
 * directions. Two constant tables pair media types with codecs, and sending and receiving read the
 * same rows, so the two directions agree. On the way out, a frame's codec, time and size become a
 * header that has no stream id yet; on the way in, a header's flags and length become a frame that
 * borrows the payload.
 */
#include "facade/media/media_types.h"

#include <algorithm>
#include <span>

#include "audio/format.h"
#include "facade/facade_runtime_common.h"
#include "facade/media/wire_time.h"

namespace qavra::facade {
namespace {

// Audio rows leave `bitstream` at 0, since only parse_video_frame_header reads it, and that looks
// in the video table.
struct MediaType {
  uint8_t transport;
  QavraMediaCodec codec;
  QavraVideoBitstreamFormat bitstream = 0;
};

// The first of each table stands in for a codec that is not in it.
constexpr MediaType kAudioTypes[] = {
    {QAVRA_TRANSPORT_MEDIA_AUDIO_PCM, QAVRA_MEDIA_CODEC_PCM},
    {QAVRA_TRANSPORT_MEDIA_AUDIO_G711A, QAVRA_MEDIA_CODEC_G711A},
    {QAVRA_TRANSPORT_MEDIA_AUDIO_AAC, QAVRA_MEDIA_CODEC_AAC},
    {QAVRA_TRANSPORT_MEDIA_AUDIO_OPUS, QAVRA_MEDIA_CODEC_OPUS},
    {QAVRA_TRANSPORT_MEDIA_AUDIO_AMR_NB, QAVRA_MEDIA_CODEC_AMR_NB},
};
// Keep H264 in front: a reordering would change both the media type and the bitstream format that
// an unlisted codec gets.
constexpr MediaType kVideoTypes[] = {
    {QAVRA_TRANSPORT_MEDIA_VIDEO_H264, QAVRA_MEDIA_CODEC_H264, QAVRA_VIDEO_BITSTREAM_FORMAT_H264_ANNEXB},
    {QAVRA_TRANSPORT_MEDIA_VIDEO_H265, QAVRA_MEDIA_CODEC_H265, QAVRA_VIDEO_BITSTREAM_FORMAT_H265_ANNEXB},
    {QAVRA_TRANSPORT_MEDIA_VIDEO_MJPEG, QAVRA_MEDIA_CODEC_MJPEG, QAVRA_VIDEO_BITSTREAM_FORMAT_MJPEG_JFIF},
};

// Needs a table that is not empty, because a miss returns front(). The reference points into a
// table of static lifetime, so it outlives the span.
const MediaType& type_of_codec(std::span<const MediaType> types, QavraMediaCodec codec) {
  const auto found = std::ranges::find(types, codec, &MediaType::codec);
  return found != types.end() ? *found : types.front();
}

// A miss gives 0 here rather than the first row, so an unknown type from the wire is not taken for
// a known codec.
QavraMediaCodec codec_of_type(std::span<const MediaType> types, uint8_t media_type) {
  const auto found = std::ranges::find(types, media_type, &MediaType::transport);
  return found != types.end() ? found->codec : 0;
}

// 16000 Hz in stereo sets both flags, and 8000 Hz in mono sets neither. parse_audio_frame_header
// reads the same two bits back.
uint8_t transport_audio_sample_flag(const QavraAudioFormat& format) {
  return (format.sample_rate_hz == QAVRA_AUDIO_SAMPLE_RATE_8000 ? 0 : QAVRA_TRANSPORT_AUDIO_FLAG_16_KHZ) |
         (format.channels == 2 ? QAVRA_TRANSPORT_AUDIO_FLAG_STEREO : 0);
}

// Works for both frame types because they name their codec, time and size alike. The stream id is
// not set here: fan_out fills it in for each binding. It also refuses sizes above UINT32_MAX
// beforehand, so the narrowing of the length loses nothing there.
template <typename Frame>
QavraTransportFrameHeader make_header(std::span<const MediaType> types, const Frame& frame, uint8_t flags) {
  return {.media_type = type_of_codec(types, frame.codec).transport,
          .flags = flags,
          .timestamp = wire_timestamp_ms(frame.pts_us),
          .length = static_cast<uint32_t>(frame.size)};
}

}  // namespace

QavraTransportFrameHeader transport_header_for(const QavraAudioEncodedFrame& frame) {
  return make_header(kAudioTypes, frame, transport_audio_sample_flag(frame.format));
}

QavraTransportFrameHeader transport_header_for(const QavraVideoEncodedFrame& frame) {
  return make_header(kVideoTypes, frame, frame.key_frame ? QAVRA_TRANSPORT_VIDEO_FLAG_KEY_FRAME : 0);
}

QavraMediaCodec audio_codec_for_transport_media_type(uint8_t media_type) {
  return codec_of_type(kAudioTypes, media_type);
}
QavraMediaCodec video_codec_for_transport_media_type(uint8_t media_type) {
  return codec_of_type(kVideoTypes, media_type);
}

std::optional<QavraAudioEncodedFrame> parse_audio_frame_header(const QavraTransportAudioFrame& frame,
                                                               QavraMediaCodec codec, int64_t pts_us) {
  const QavraTransportFrameHeader& header = frame.header;
  // One comparison is enough as long as the two flags are the lowest bits of the field: a higher
  // bit then makes the value larger than both together.
  if (header.flags > (QAVRA_TRANSPORT_AUDIO_FLAG_16_KHZ | QAVRA_TRANSPORT_AUDIO_FLAG_STEREO)) {
    static LogThrottle throttle;
    if (throttle.tick()) kLog.warn("[parse_audio_frame_header] failed reason=unsupported_flag flag=%u", header.flags);
    return std::nullopt;
  }

  // The frame points at the transport's payload without copying it, so it is usable only while
  // that payload is.
  const QavraAudioEncodedFrame parsed{
      .codec = codec,
      .format = qavra_audio_make_format(header.flags & QAVRA_TRANSPORT_AUDIO_FLAG_16_KHZ ? QAVRA_AUDIO_SAMPLE_RATE_16000
                                                                                         : QAVRA_AUDIO_SAMPLE_RATE_8000,
                                        header.flags & QAVRA_TRANSPORT_AUDIO_FLAG_STEREO ? 2 : 1),
      .pts_us = pts_us,
      .data = static_cast<const uint8_t*>(frame.payload),
      .size = header.length,
  };
  // The length can be judged only together with the codec and the format, so the frame is put
  // together first and then checked.
  if (qavra_audio_is_valid_encoded_frame(&parsed, codec)) return parsed;
  static LogThrottle throttle;
  if (throttle.tick()) {
    kLog.warn(
        "[parse_audio_frame_header] failed reason=invalid_payload_length codec=%d sample_rate_hz=%u channels=%u "
        "payload_length=%u",
        codec, parsed.format.sample_rate_hz, parsed.format.channels, header.length);
  }
  return std::nullopt;
}

// The header does not carry the bitstream format, so it follows from the codec: H265 gives the
// H265 Annex B format. For a codec outside the table, the format is that of the first row, while
// `codec` keeps the value passed in.
QavraVideoEncodedFrame parse_video_frame_header(const QavraTransportVideoFrame& frame, QavraMediaCodec codec,
                                                int64_t pts_us) {
  return {
      .codec = codec,
      .bitstream_format = type_of_codec(kVideoTypes, codec).bitstream,
      .pts_us = pts_us,
      .key_frame = (frame.header.flags & QAVRA_TRANSPORT_VIDEO_FLAG_KEY_FRAME) != 0,
      .data = static_cast<const uint8_t*>(frame.payload),
      .size = frame.header.length,
  };
}

}  // namespace qavra::facade
