/*
 * Puts one encoder handle in front of two backends, an Apple hardware encoder and a software one.
 * Creation checks the arguments, lets the preference choose the backend, opens it, and publishes
 * the handle only if that succeeded; a failed hardware open goes back to the caller and software
 * is not tried in its place. Later calls turn the raw handle into a shared reference first, which
 * keeps the record alive for the length of the call, and then go to whichever backend pointer is
 * set.
 */
#include <qavra/video_codec.h>

#include <memory>

#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"
#include "foundation/text.h"
#include "video/apple/hardware_encoder.h"
#include "video/ffmpeg_log.h"
#include "video/frame_rules.h"
#include "video/software_encoder.h"

/// Exactly one of the backends exists.
struct QavraVideoEncoder {
  // Filled in before a backend is opened, because the failure logs read `actual_backend` from it.
  // Nothing here writes it once the handle is published.
  QavraVideoEncoderRuntimeInfo runtime_info{};
  std::unique_ptr<qavra::video::QavraVideoAppleHardwareEncoder> hardware;
  std::unique_ptr<qavra::video::SoftwareEncoder> software;
};

namespace qavra::video {
namespace {

void log_create_start(const QavraVideoEncoderConfig* config, QavraVideoEncoder** out_encoder) {
  constexpr QavraVideoEncoderConfig kMissing = {
      .codec = UINT32_MAX, .bitstream_format = UINT32_MAX, .input_pixel_format = -1, .preference = UINT32_MAX};
  const QavraVideoEncoderConfig& shown = config ? *config : kMissing;
  kCodecLog.info(
      "[encoder_create] start config=%p out_encoder=%p codec=%d bitstream=%d width=%u height=%u fps=%u bitrate=%u "
      "in_fmt=%d preference=%d",
      config, out_encoder, shown.codec, shown.bitstream_format, shown.width, shown.height, shown.fps,
      shown.bitrate_kbps, shown.input_pixel_format, shown.preference);
}

// Leaves the codec and bitstream format to the open functions, which answer a bad pair with the
// codec error instead of INVALID_ARGUMENT. A default pixel format passes, and so does a bitrate of
// 0.
bool is_valid(const QavraVideoEncoderConfig* config) {
  return config && config->width != 0 && config->height != 0 && config->fps != 0 &&
         config->preference <= QAVRA_VIDEO_ENCODER_PREFERENCE_HARDWARE &&
         is_configurable_pixel_format(config->input_pixel_format);
}

std::string describe(const QavraVideoEncoderConfig& config, QavraVideoEncoderBackend backend) {
  return string_printf(
      "preference=%d codec=%d bitstream_format=%d width=%u height=%u fps=%u bitrate_kbps=%u backend=%d",
      config.preference, config.codec, config.bitstream_format, config.width, config.height, config.fps,
      config.bitrate_kbps, backend);
}

std::string describe(const QavraVideoEncoderRuntimeInfo& info) {
  return string_printf("actual_backend=%d requested_preference=%d did_fallback=%d resolved_input_pixel_format=%d",
                       info.actual_backend, info.requested_preference, info.did_fallback,
                       info.resolved_input_pixel_format);
}

// Each refusal shares one error code, so the logged reason is what tells them apart.
QavraError unsupported(const char* reason, const QavraVideoEncoderConfig& config, const QavraVideoEncoder& encoder) {
  kCodecLog.error("[encoder_create] failed reason=%s %s", reason,
                  describe(config, encoder.runtime_info.actual_backend).c_str());
  return QAVRA_ERROR_VIDEO_ENCODER_CODEC_UNSUPPORTED;
}

// Only H.264 in Annex B form gets through. H.265 with its own bitstream format is a valid pair but
// fails the first test; H.264 paired with JFIF fails the second.
QavraError open_hardware(const QavraVideoEncoderConfig& config, QavraVideoEncoder& encoder) {
  if (config.codec != QAVRA_MEDIA_CODEC_H264 || !is_valid_codec_pair(config.codec, config.bitstream_format)) {
    return unsupported("hardware_codec_unsupported", config, encoder);
  }
  encoder.hardware = std::make_unique<QavraVideoAppleHardwareEncoder>(config);
  if (const QavraError error = encoder.hardware->open()) {
    kCodecLog.error("[encoder_create] failed reason=hardware_create %s error=%d",
                    describe(config, QAVRA_VIDEO_ENCODER_BACKEND_HARDWARE).c_str(), error);
    return error;
  }
  kCodecLog.info("[encoder_create] done encoder=%p result=%d %s", &encoder, QAVRA_ERROR_OK,
                 describe(encoder.runtime_info).c_str());
  return QAVRA_ERROR_OK;
}

// With H.265 excluded, the valid pairs that remain are H.264 with Annex B and MJPEG with JFIF. A
// valid pair can still fail if FFmpeg offers no encoder for it.
QavraError open_software(const QavraVideoEncoderConfig& config, QavraVideoEncoder& encoder) {
  if (config.codec == QAVRA_MEDIA_CODEC_H265 || !is_valid_codec_pair(config.codec, config.bitstream_format)) {
    return unsupported("software_codec_unsupported", config, encoder);
  }
  const AVCodec* const codec = find_encoder(config.codec);
  if (!codec) return unsupported("encoder_missing", config, encoder);

  encoder.software = std::make_unique<SoftwareEncoder>(config);
  if (const QavraError error = encoder.software->open(*codec)) return error;
  // Read after the open, so the log line shows the values that the context holds and not just
  // those that were asked for.
  const AVCodecContext& context = encoder.software->context();
  kCodecLog.info("[encoder_create] done encoder=%p result=%d applied_bitrate=%lld gop_size=%d max_b_frames=%d %s",
                 &encoder, QAVRA_ERROR_OK, ll{context.bit_rate}, context.gop_size, context.max_b_frames,
                 describe(encoder.runtime_info).c_str());
  return QAVRA_ERROR_OK;
}

QavraError create_encoder(const QavraVideoEncoderConfig& config, QavraVideoEncoder*& out_encoder) {
  configure_ffmpeg_log_level_once();
  const bool hardware = config.preference == QAVRA_VIDEO_ENCODER_PREFERENCE_HARDWARE;
  auto encoder = make_handle<QavraVideoEncoder>();
  // The resolved format is I420 whatever `input_pixel_format` says. `did_fallback` keeps its
  // default, as no second backend is ever tried.
  encoder->runtime_info = {
      .actual_backend = hardware ? QAVRA_VIDEO_ENCODER_BACKEND_HARDWARE : QAVRA_VIDEO_ENCODER_BACKEND_SOFTWARE,
      .requested_preference = config.preference,
      .resolved_input_pixel_format = QAVRA_VIDEO_PIXEL_FORMAT_I420};
  const QavraError error = hardware ? open_hardware(config, *encoder) : open_software(config, *encoder);
  // On an error the record is never published: it goes out of scope here together with the
  // half-opened backend, and the caller's pointer stays null.
  if (!error) out_encoder = publish(std::move(encoder));
  return error;
}

}  // namespace
}  // namespace qavra::video

using namespace qavra;
using namespace qavra::video;

QavraError qavra_video_encoder_create(const QavraVideoEncoderConfig* config, QavraVideoEncoder** out_encoder) {
  log_create_start(config, out_encoder);
  // Cleared ahead of the checks, so that a failed create leaves null and not an old pointer that
  // might be used or destroyed again.
  if (out_encoder) *out_encoder = nullptr;
  if (!out_encoder || !is_valid(config)) {
    kCodecLog.error("[encoder_create] failed reason=invalid_argument");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  return exception_barrier([&] { return create_encoder(*config, *out_encoder); });
}

// A call still running on another thread holds its own reference, so the record is not freed
// before that call lets go of it.
void qavra_video_encoder_destroy(QavraVideoEncoder* encoder) { end_live_handle(encoder); }

// Only the hardware reset can report an error; the software one returns nothing, so a live
// software handle yields OK.
QavraError qavra_video_encoder_reset(QavraVideoEncoder* handle) {
  const std::shared_ptr<QavraVideoEncoder> encoder = live_handle(handle);
  if (!encoder) return stale_handle(handle);
  if (encoder->hardware) return exception_barrier([&] { return encoder->hardware->reset(); });
  encoder->software->reset();
  return QAVRA_ERROR_OK;
}

QavraError qavra_video_encoder_request_key_frame(QavraVideoEncoder* handle) {
  const std::shared_ptr<QavraVideoEncoder> encoder = live_handle(handle);
  if (!encoder) return stale_handle(handle);
  encoder->hardware ? encoder->hardware->request_key_frame() : encoder->software->request_key_frame();
  return QAVRA_ERROR_OK;
}

// The handle is tested before `out_info`, so a stale handle is reported as such even when both are
// bad.
QavraError qavra_video_encoder_get_runtime_info(const QavraVideoEncoder* handle,
                                                QavraVideoEncoderRuntimeInfo* out_info) {
  const std::shared_ptr<QavraVideoEncoder> encoder = live_handle(handle);
  if (!encoder) return stale_handle(handle);
  if (!out_info) return QAVRA_ERROR_INVALID_ARGUMENT;
  *out_info = encoder->runtime_info;
  return QAVRA_ERROR_OK;
}

QavraError qavra_video_encoder_encode(QavraVideoEncoder* handle, const QavraVideoPixelFrame* input, uint8_t* out_buffer,
                                      size_t capacity, QavraVideoEncodedFrame* out) {
  const std::shared_ptr<QavraVideoEncoder> encoder = live_handle(handle);
  if (!encoder) return stale_handle(handle);
  // The layout test accepts null and proves that the planes hold all their rows, so it must come
  // before a backend reads any pixel. The frame's size is not compared with the configured one
  // here.
  if (!is_valid_frame_layout(input) || !out_buffer || capacity == 0 || !out) {
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  return exception_barrier([&] {
    const std::span buffer(out_buffer, capacity);
    return encoder->hardware ? encoder->hardware->encode(*input, buffer, *out)
                             : encoder->software->encode(*input, buffer, *out);
  });
}
