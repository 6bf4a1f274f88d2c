#include "video/native_decoder.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "foundation/exception_barrier.h"
#include "foundation/media_names.h"
#include "foundation/text.h"
#include "platform/video/decoder_session.h"
#include "video/apple/core_video_vout.h"
#include "video/apple/presentation.h"
#include "video/ffmpeg_log.h"
#include "video/frame_rules.h"

namespace qavra::video {
namespace {

constexpr Logger kLog{"video_native_decoder"};
constexpr auto kUnitKind = QavraVideoOutputUnitKind::kAppleCvPixelBuffer;

struct AppleOutputPayload : QavraVideoOutputPayload {
  std::shared_ptr<const platform::PixelBuffer> buffer;
};

QavraError discard_apple_output(QavraVideoVout*, QavraVideoOutputPayload* payload) {
  delete static_cast<AppleOutputPayload*>(payload);
  return QAVRA_ERROR_OK;
}

QavraError render_apple_output(QavraVideoVout* vout, QavraVideoOutputPayload* payload) {
  if (!payload) return QAVRA_ERROR_INVALID_ARGUMENT;
  const QavraVideoPixelBuffer bgra = public_view_of(*static_cast<AppleOutputPayload*>(payload)->buffer);
  const QavraError result = qavra_video_apple_core_video_vout_render_pixel_buffer(vout, &bgra);
  if (result != QAVRA_ERROR_VIDEO_OUTPUT_TARGET_UNAVAILABLE) discard_apple_output(vout, payload);
  return result;
}

constexpr QavraVideoOutputPayloadOps kAppleOutputPayloadOps = {render_apple_output, discard_apple_output};

}  // namespace

/// Keeps the stream's parameter sets, and a session built from them. The session calls back inside `decode`.
class QavraVideoNativeDecoder {
 public:
  explicit QavraVideoNativeDecoder(const QavraVideoNativeDecoderConfig& config) : config_(config) {}

  QavraError decode(const QavraVideoEncodedFrame& frame, std::int64_t duration_us, QavraVideoOutputUnit& out_unit) {
    const std::vector<platform::AnnexBNal> units = platform::split_access_unit({frame.data, frame.size});
    if (units.empty()) return QAVRA_ERROR_INVALID_ARGUMENT;
    if (parameter_sets_.update(config_.codec, units)) session_.reset();
    if (!session_) {
      if (const QavraError error = build_session()) return error;
    }
    const platform::Bytes sample = build_apple_sample_payload(units);
    if (sample.empty()) return QAVRA_ERROR_VIDEO_DECODER_INPUT_PENDING;
    if (const QavraError error = decode_apple_sample(sample, frame.pts_us)) return error;

    out_unit = {.kind = kUnitKind,
                .pts_us = last_pts_us_.value_or(frame.pts_us),
                .duration_us = duration_us,
                .width = last_picture_->width(),
                .height = last_picture_->height(),
                .payload = new AppleOutputPayload{{kUnitKind, &kAppleOutputPayloadOps}, std::move(last_picture_)}};
    return QAVRA_ERROR_OK;
  }

 private:
  /// Empty if the units hold no picture.
  platform::Bytes build_apple_sample_payload(std::span<const platform::AnnexBNal> units) const {
    const bool has_slice = std::ranges::any_of(units, [this](platform::AnnexBNal unit) {
      return platform::nal_kind(config_.codec, unit) == platform::NalKind::kSlice;
    });
    return has_slice ? platform::make_sample(config_.codec, units) : platform::Bytes{};
  }

  QavraError decode_apple_sample(platform::ByteSpan sample, std::int64_t pts_us) {
    last_picture_.reset();
    if (session_->decode(sample, pts_us)) return QAVRA_ERROR_VIDEO_DECODER_INPUT_REJECTED;
    return last_picture_ ? QAVRA_ERROR_OK : QAVRA_ERROR_VIDEO_DECODER_OUTPUT_PENDING;
  }

  QavraError build_session() {
    if (!parameter_sets_.is_complete(config_.codec)) return QAVRA_ERROR_VIDEO_DECODER_INPUT_PENDING;

    platform::FormatDescription format;
    if (const platform::CodecStatus status = format.create(config_.codec, parameter_sets_)) {
      log_capability(QAVRA_LOG_LEVEL_ERROR, "apple_decoder_format", "failed", "failed", std::to_string(status));
      return QAVRA_ERROR_VIDEO_DECODER_CONFIGURATION_FAILED;
    }
    auto session = std::make_unique<platform::DecoderSession>();
    if (const platform::CodecStatus status =
            session->create(format, std::bind_front(&QavraVideoNativeDecoder::apple_decompression_callback, this))) {
      log_capability(QAVRA_LOG_LEVEL_ERROR, "apple_decoder_session", "OK", "failed", std::to_string(status));
      return QAVRA_ERROR_VIDEO_DECODER_INITIALIZATION_FAILED;
    }
    session_ = std::move(session);
    log_capability(QAVRA_LOG_LEVEL_INFO, "apple_decoder_session", "OK", "OK", "none");
    kLog.info(
        "[apple_decoder_session] event=video_decoder_backend_open backend=VideoToolbox target_kind=apple_corevideo "
        "stage=decoder_configure error=OK codec=%s bitstream=%s",
        video_codec_label(config_.codec), bitstream_format_name(config_.bitstream_format));
    return QAVRA_ERROR_OK;
  }

  void apple_decompression_callback(std::shared_ptr<const platform::PixelBuffer> picture, std::int64_t pts_us) {
    last_picture_ = std::move(picture);
    last_pts_us_ = pts_us >= 0 ? std::optional(pts_us) : std::nullopt;
    if (LogThrottle::passes(++output_count_)) {
      kLog.info(
          "[apple_decoder_output] event=video_apple_videotoolbox_output backend=VideoToolbox pixel_format=unknown "
          "pts_us=%lld retain_result=retained",
          ll{last_pts_us_.value_or(0)});
    }
  }

  void log_capability(QavraLogLevel level, const char* event, const char* format_result, const char* session_result,
                      const std::string& status) const {
    kLog.at(level,
            "[%s] event=video_apple_videotoolbox_capability backend=VideoToolbox target_kind=apple_corevideo "
            "codec_type=%s hardware_required=true hardware_supported=unknown requested_pixel_formats=BGRA "
            "format_description_result=%s session_create_result=%s vt_status=%s codec=%s bitstream=%s",
            event, config_.codec == QAVRA_MEDIA_CODEC_H265 ? "hvc1" : "avc1", format_result, session_result,
            status.c_str(), video_codec_label(config_.codec), bitstream_format_name(config_.bitstream_format));
  }

  const QavraVideoNativeDecoderConfig config_;
  platform::ParameterSets parameter_sets_;
  std::unique_ptr<platform::DecoderSession> session_;
  std::shared_ptr<const platform::PixelBuffer> last_picture_;
  std::optional<std::int64_t> last_pts_us_;
  std::uint64_t output_count_ = 0;
};

bool qavra_video_native_decoder_platform_supported(QavraMediaCodec codec, QavraVideoBitstreamFormat bitstream_format) {
  return codec != QAVRA_MEDIA_CODEC_MJPEG && is_valid_codec_pair(codec, bitstream_format);
}

bool qavra_video_native_decoder_target_supported(QavraVideoVout* vout) {
  return qavra_video_apple_core_video_vout_supports_native_decoder(vout);
}

QavraError qavra_video_native_decoder_create(const QavraVideoNativeDecoderConfig* config,
                                             QavraVideoNativeDecoder** out_decoder) {
  if (out_decoder) *out_decoder = nullptr;
  if (!out_decoder || !config || !config->target) return QAVRA_ERROR_INVALID_ARGUMENT;
  if (!qavra_video_native_decoder_platform_supported(config->codec, config->bitstream_format)) {
    return QAVRA_ERROR_VIDEO_DECODER_CODEC_UNSUPPORTED;
  }
  if (!qavra_video_native_decoder_target_supported(config->target)) return QAVRA_ERROR_VIDEO_OUTPUT_TARGET_UNAVAILABLE;
  return exception_barrier([&] {
    configure_ffmpeg_log_level_once();
    *out_decoder = new QavraVideoNativeDecoder(*config);
    return QAVRA_ERROR_OK;
  });
}

void qavra_video_native_decoder_destroy(QavraVideoNativeDecoder* decoder) { delete decoder; }

const char* qavra_video_native_decoder_backend_name(QavraVideoNativeDecoder* decoder) {
  return decoder ? "VideoToolbox" : "unknown";
}

QavraError qavra_video_native_decoder_decode(QavraVideoNativeDecoder* decoder, const QavraVideoEncodedFrame* frame,
                                             std::int64_t duration_us, QavraVideoOutputUnit* out_unit) {
  if (!decoder || !frame || !frame->data || frame->size == 0 || !out_unit) return QAVRA_ERROR_INVALID_ARGUMENT;
  *out_unit = {};
  return exception_barrier([&] { return decoder->decode(*frame, duration_us, *out_unit); });
}

}  // namespace qavra::video
