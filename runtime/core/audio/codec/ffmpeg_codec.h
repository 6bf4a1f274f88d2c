/// What the codecs that run on FFmpeg have in common.
#pragma once

#include <qavra/error.h>
#include <qavra/media.h>

#include <memory>
#include <new>
#include <span>

#include "foundation/ffmpeg.h"

namespace qavra::audio {

/// Logs that FFmpeg's `function` failed within `operation`.
void log_codec_failure(const char* operation, const char* function, int result, const QavraAudioFormat& format);

/// A context that is not open yet. Empty when memory runs out.
ffmpeg::CodecContext make_codec_context(const AVCodec* codec, uint32_t sample_rate_hz, uint32_t channels);

/// Makes a codec object for a caller who destroys it: `out` receives it if `open` succeeds on it.
template <typename Codec, typename... Arguments>
QavraError create_codec(Codec** out, Arguments... arguments) {
  if (!out) return QAVRA_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  std::unique_ptr<Codec> codec(new (std::nothrow) Codec);
  if (!codec) return QAVRA_ERROR_RESOURCE_EXHAUSTED;
  if (const QavraError error = codec->open(arguments...)) return error;
  *out = codec.release();
  return QAVRA_ERROR_OK;
}

/// Turns one packet into one frame, whatever the packet holds: nothing of it is left over for the next.
class FfmpegDecoder {
 public:
  struct Setup {
    AVCodecID codec;
    QavraAudioFormat format;
    uint32_t coded_rate_hz;
    std::span<const uint8_t> extradata;  // Must outlive the decoder.
    const char* create_operation;        // The two names under which failures are logged.
    const char* decode_operation;
  };

  QavraError open(const Setup& setup);

  /// On success the sound is in frame().
  QavraError decode(const QavraAudioEncodedFrame& in);

  /// Starts afresh, because a damaged packet can reconfigure FFmpeg's decoder for good. Gives the error to report.
  QavraError reject_packet();

  const QavraAudioFormat& format() const { return setup_.format; }
  const AVCodecContext& context() const { return *context_; }
  const AVFrame& frame() const { return *frame_; }

 private:
  QavraError open_context();
  QavraError fail(const char* function, int result);

  Setup setup_{};
  ffmpeg::CodecContext context_;
  ffmpeg::Packet packet_;
  ffmpeg::Frame frame_;
  ffmpeg::Frame surplus_;
};

}  // namespace qavra::audio
