/*
 * Decides from the codec, the preference and the state of the vout and the native decoder which
 * way a stream's pictures are made. Requests that cannot work or need no vout are settled first,
 * then those that must wait for one, and only then does the native decoder's availability count.
 * No state is kept between calls, so a caller can ask again whenever the request changes.
 */
#include "media/downlink/video/output_route.h"

#include "foundation/media_names.h"
#include "foundation/text.h"

namespace qavra::media {
namespace {

constexpr Logger kLog{"downlink_video_output_route"};

using Route = QavraMediaDownlinkVideoOutputRoute;
using Request = QavraMediaDownlinkVideoRouteRequest;
using Decision = QavraMediaDownlinkVideoRouteDecision;

bool may_decode_natively(const Request& request) {
  return request.preference != QAVRA_VIDEO_DECODER_PREFERENCE_SOFTWARE &&
         (request.codec == QAVRA_MEDIA_CODEC_H264 || request.codec == QAVRA_MEDIA_CODEC_H265);
}

Decision resolve_without_native_decoder(const Request& request) {
  // The request's own reason is kept where it has one; otherwise a general error stands in, so
  // that the refusal below does not look like success.
  const QavraError error = request.native_unavailable_error ? request.native_unavailable_error
                                                            : QAVRA_ERROR_VIDEO_DECODER_BACKEND_UNAVAILABLE;
  if (request.preference == QAVRA_VIDEO_DECODER_PREFERENCE_HARDWARE) {
    kLog.error(
        "[route_failed] event=video_downlink_route_failed %s backend=none stage=route_lock error=%s "
        "cause=native_backend_unavailable",
        route_log_fields(nullptr, request, Route::kNone).c_str(), qavra_error_to_string(error));
    return {.error = error};
  }
  kLog.warn(
      "[auto_fallback] event=video_downlink_auto_fallback %s backend=FFmpeg stage=route_lock "
      "candidate_backend=platform_native error=%s cause=native_backend_unavailable final_route=SOFTWARE_PIXEL_FRAME",
      route_log_fields(nullptr, request, Route::kSoftwarePixelFrame).c_str(), qavra_error_to_string(error));
  // The error goes to the log alone: the decision is a success, and fell_back is what tells it
  // from a software route chosen outright.
  return {.route = Route::kSoftwarePixelFrame, .fell_back = true};
}

}  // namespace

const char* qavra_media_downlink_video_output_route_to_string(Route route) {
  switch (route) {
    case Route::kNone: return "NONE";
    case Route::kPlatformDecodedOutput: return "PLATFORM_DECODED_OUTPUT";
    case Route::kSoftwarePixelFrame: return "SOFTWARE_PIXEL_FRAME";
  }
  return "UNKNOWN";
}

bool route_needs_target(const Request& request) { return !request.target_present && may_decode_natively(request); }

Decision qavra_media_downlink_video_resolve_output_route(const Request& request) {
  if (request.preference > QAVRA_VIDEO_DECODER_PREFERENCE_HARDWARE) return {.error = QAVRA_ERROR_INVALID_ARGUMENT};
  if (!may_decode_natively(request)) {
    // The range test relies on the supported codec values lying in one run from H264 to MJPEG.
    // MJPEG with the automatic preference gets the software route, while with the hardware
    // preference it is refused.
    const bool supported = request.codec >= QAVRA_MEDIA_CODEC_H264 && request.codec <= QAVRA_MEDIA_CODEC_MJPEG &&
                           request.preference != QAVRA_VIDEO_DECODER_PREFERENCE_HARDWARE;
    if (!supported) return {.error = QAVRA_ERROR_VIDEO_DECODER_CODEC_UNSUPPORTED};
    return {.route = Route::kSoftwarePixelFrame};
  }
  // This comes before the availability test, so a stream that would fall back to software also
  // waits for its vout. The decision has both pending and an error set, and a caller must read
  // pending to tell waiting from failure.
  if (!request.target_present) {
    constexpr QavraError kPending = QAVRA_ERROR_MEDIA_DOWNLINK_OUTPUT_PENDING;
    kLog.info(
        "[route_pending] event=video_downlink_route_pending %s backend=none stage=route_lock error=%s "
        "cause=target_not_ready",
        route_log_fields(nullptr, request, Route::kNone).c_str(), qavra_error_to_string(kPending));
    return {.pending = true, .error = kPending};
  }
  if (request.native_available) return {.route = Route::kPlatformDecodedOutput};
  return resolve_without_native_decoder(request);
}

std::string route_log_fields(const void* output, const Request& request, Route route) {
  return string_printf("output_id=%s stream_id=unknown preference=%s route=%s codec=%s bitstream=%s",
                       output ? string_printf("%p", output).c_str() : "unknown",
                       decoder_preference_name(request.preference),
                       qavra_media_downlink_video_output_route_to_string(route), video_codec_label(request.codec),
                       bitstream_format_name(request.bitstream_format));
}

}  // namespace qavra::media
