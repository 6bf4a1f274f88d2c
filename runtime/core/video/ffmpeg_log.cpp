/*
 * Routes FFmpeg's own messages to standard error through a filter, and formats FFmpeg error codes
 * for the codec log.
 */
#include "video/ffmpeg_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/ffmpeg.h"

namespace qavra::video {
namespace {

/// Runs on any thread that FFmpeg works on.
void filtered_ffmpeg_log_callback(void* source, int level, const char* format, va_list arguments) {
  // Higher levels are less severe. Installing a callback replaces FFmpeg's default one, which made
  // this test itself, so without it info and debug lines would appear.
  if (level > av_log_get_level()) return;
  char line[1024];
  int with_prefix = 1;
  av_log_format_line(source, level, format, arguments, line, sizeof line, &with_prefix);
  if (!std::strstr(line, "No accelerated colorspace conversion found from")) std::fputs(line, stderr);
}

}  // namespace

void configure_ffmpeg_log_level_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(filtered_ffmpeg_log_callback);
  });
}

std::array<char, 64> ffmpeg_error_text(int code) {
  std::array<char, 64> text{};
  av_strerror(code, text.data(), text.size());
  return text;
}

void log_ffmpeg_failure(const char* step, int code, QavraMediaCodec codec, QavraVideoBitstreamFormat bitstream_format) {
  // The text array is a temporary that lives until the end of this statement, so its pointer must
  // not be kept.
  kCodecLog.error("[%s] failed ffmpeg_rc=%d ffmpeg_error=%s codec=%d bitstream_format=%d", step, code,
                  ffmpeg_error_text(code).data(), codec, bitstream_format);
}

}  // namespace qavra::video
