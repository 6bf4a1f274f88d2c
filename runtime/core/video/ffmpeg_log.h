/// What the video codecs log about FFmpeg, and what FFmpeg may say itself.
#pragma once

#include <qavra/media.h>

#include <array>

#include "foundation/logger.h"

namespace qavra::video {

inline constexpr Logger kCodecLog{"video_codec"};

/// Limits FFmpeg to warnings and errors. They go to standard error, never into the log files.
void configure_ffmpeg_log_level_once();

std::array<char, 64> ffmpeg_error_text(int code);

void log_ffmpeg_failure(const char* step, int code, QavraMediaCodec codec, QavraVideoBitstreamFormat bitstream_format);

}  // namespace qavra::video
