#include <qavra/video_codec.h>

#include <cerrno>

#include "foundation/exception_barrier.h"
#include "foundation/ffmpeg.h"
#include "foundation/file_replacement.h"
#include "foundation/text.h"
#include "video/ffmpeg_log.h"
#include "video/frame_rules.h"
#include "video/handles.h"

namespace qavra::video {
namespace {

/// JPEG codes whole blocks behind a few hundred bytes of tables, however small the picture.
std::size_t largest_jpeg_size(const QavraVideoPixelFrame& frame) {
  constexpr std::size_t kBlock = 16;
  constexpr std::size_t kBytesPerPixel = 8;
  constexpr std::size_t kHeaderBytes = 2048;
  return (frame.width + kBlock) * (frame.height + kBlock) * kBytesPerPixel + kHeaderBytes;
}

/// Opened before the picture is encoded, so that a path that cannot take it is refused at once.
QavraError begin_file(FileReplacement& file, const char* path) {
  const QavraError error = file.begin();
  if (error) kCodecLog.error("[snapshot_export_jpeg] failed reason=fopen output_path=%s", path);
  return error;
}

QavraError write_jpeg(FileReplacement& file, const QavraVideoEncodedFrame& jpeg, QavraVideoPixelFormat pixel_format,
                      const char* path) {
  const QavraError error =
      file.file().write(jpeg.data, jpeg.size) ? file.commit(Durability::kPowerLoss) : QAVRA_ERROR_FILE_WRITE_FAILED;
  if (error == QAVRA_ERROR_FILE_OPEN_FAILED) {
    kCodecLog.error("[snapshot_export_jpeg] failed reason=fopen output_path=%s", path);
  } else if (error) {
    kCodecLog.error("[%s] failed ffmpeg_rc=%d ffmpeg_error=%s pixel_format=%d output_path=%s",
                    "snapshot_export_jpeg.fwrite", AVERROR(EIO), ffmpeg_error_text(AVERROR(EIO)).data(), pixel_format,
                    path);
  }
  return error;
}

QavraError export_jpeg(const QavraVideoPixelFrame& frame, const char* path) {
  FileReplacement file(path, AtALink::kFollow);
  if (const QavraError error = begin_file(file, path)) return error;

  const QavraVideoEncoderConfig config = {.codec = QAVRA_MEDIA_CODEC_MJPEG,
                                          .bitstream_format = QAVRA_VIDEO_BITSTREAM_FORMAT_MJPEG_JFIF,
                                          .width = frame.width,
                                          .height = frame.height,
                                          .fps = 1,
                                          .input_pixel_format = frame.pixel_format};
  QavraVideoEncoder* created = nullptr;
  if (const QavraError error = qavra_video_encoder_create(&config, &created)) {
    kCodecLog.error("[snapshot_export_jpeg] failed reason=encoder_create pixel_format=%d", frame.pixel_format);
    return error;
  }
  const Encoder encoder(created);

  const std::size_t capacity = largest_jpeg_size(frame);
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  QavraVideoEncodedFrame jpeg{};
  if (const QavraError error = qavra_video_encoder_encode(encoder.get(), &frame, buffer.get(), capacity, &jpeg)) {
    return error;
  }
  return write_jpeg(file, jpeg, frame.pixel_format, path);
}

}  // namespace
}  // namespace qavra::video

QavraError qavra_video_snapshot_export_jpeg(const QavraVideoPixelFrame* frame, const char* output_path) {
  using namespace qavra;
  if (!video::is_valid_frame_layout(frame) || !is_non_empty(output_path)) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] { return video::export_jpeg(*frame, output_path); });
}
