/// The printable names of the media enums, "unknown" for any other value.
#pragma once

#include <qavra/media.h>

namespace qavra {

/// "g711a", "h264", ...
const char* codec_name(QavraMediaCodec codec);
/// "H264", "H265", "MJPEG"
const char* video_codec_label(QavraMediaCodec codec);
const char* bitstream_format_name(QavraVideoBitstreamFormat format);
const char* pixel_format_name(QavraVideoPixelFormat format);
const char* decoder_preference_name(QavraVideoDecoderPreference preference);

}  // namespace qavra
