/*
 * Turns enum values into fixed strings by their distance from the first value of a run. Each list
 * must therefore follow the order of its enum without gaps.
 */
#include "foundation/media_names.h"

#include <initializer_list>

namespace qavra {
namespace {

/// `names` belong to consecutive values, starting with `first`.
const char* name_of(int64_t value, int64_t first, std::initializer_list<const char*> names) {
  // Taken in 64 bits, so a value below `first` gives a negative index and "unknown" instead of
  // wrapping round.
  const int64_t index = value - first;
  return index >= 0 && index < static_cast<int64_t>(names.size()) ? names.begin()[index] : "unknown";
}

}  // namespace

const char* codec_name(QavraMediaCodec codec) {
  // The codecs form two runs, each with its own list; the video run starts at H264 and lies above
  // the audio run.
  if (codec >= QAVRA_MEDIA_CODEC_H264) return name_of(codec, QAVRA_MEDIA_CODEC_H264, {"h264", "h265", "mjpeg"});
  return name_of(codec, QAVRA_MEDIA_CODEC_G711A, {"g711a", "aac", "pcm", "opus", "amr"});
}

const char* video_codec_label(QavraMediaCodec codec) {
  return name_of(codec, QAVRA_MEDIA_CODEC_H264, {"H264", "H265", "MJPEG"});
}

const char* bitstream_format_name(QavraVideoBitstreamFormat format) {
  return name_of(format, QAVRA_VIDEO_BITSTREAM_FORMAT_H264_ANNEXB, {"H264_ANNEXB", "H265_ANNEXB", "MJPEG_JFIF"});
}

const char* pixel_format_name(QavraVideoPixelFormat format) {
  return name_of(format, QAVRA_VIDEO_PIXEL_FORMAT_I420, {"i420", "nv12", "rgba8888"});
}

const char* decoder_preference_name(QavraVideoDecoderPreference preference) {
  return name_of(preference, QAVRA_VIDEO_DECODER_PREFERENCE_AUTO, {"AUTO", "SOFTWARE", "HARDWARE"});
}

}  // namespace qavra
