/*
 * Turns one encoded packet at a time into a picture, on a route that stays locked until the
 * stream, the request or the vout changes. `decode` settles the route first, then hands the packet
 * to the platform's decoder or to the software one, which are created when first needed. If the
 * platform's decoder fails under the automatic preference, software takes over. The decode worker
 * calls in with the track mutex released, so what is needed from the track comes in `Target`.
 */
#include "media/downlink/video/video_decode_context.h"

#include "media/downlink/video/pixel_output.h"
#include "media/downlink/video/video_track.h"

namespace qavra::media {
namespace {

constexpr const Logger& kLog = kVideoDownlinkLog;

using Outcome = DownlinkVideoDecodeContext::Outcome;
using Result = DownlinkVideoDecodeContext::Result;

Outcome outcome_of(QavraError error) {
  switch (error) {
    case QAVRA_ERROR_OK: return Outcome::kDecoded;
    case QAVRA_ERROR_VIDEO_DECODER_INPUT_PENDING:
    case QAVRA_ERROR_VIDEO_DECODER_OUTPUT_PENDING: return Outcome::kPending;
    default: return Outcome::kFailed;
  }
}

}  // namespace

Result DownlinkVideoDecodeContext::decode(const QavraMediaEncodedPacket& packet, const Target& target) {
  if (const std::optional<Result> refusal = lock_route(packet, target)) return *refusal;
  if (packet.width != lock_.width || packet.height != lock_.height) {
    // A new size starts a new lock record but keeps the route and its decoder; the next decoded
    // picture logs the route again.
    lock_ = {lock_.route, lock_.request, lock_.vout_generation, packet.width, packet.height};
  }
  Result result =
      lock_.route == Route::kPlatformDecodedOutput ? decode_natively(packet, target) : decode_in_software(packet);
  if (result.outcome == Outcome::kDecoded && !lock_.logged) log_route(result);
  return result;
}

void DownlinkVideoDecodeContext::reset() {
  lock_ = {};
  software_.reset();
  native_.reset();
}

std::optional<Result> DownlinkVideoDecodeContext::lock_route(const QavraMediaEncodedPacket& packet,
                                                             const Target& target) {
  const QavraMediaDownlinkVideoRouteRequest& request = target.request;
  // The request is compared, not the route it would resolve to. After a fallback the lock still
  // holds the request that chose the platform, so software stays in use while request and
  // generation are unchanged.
  if (lock_.route != Route::kNone && request == lock_.request && target.vout_generation == lock_.vout_generation) {
    return std::nullopt;
  }
  const QavraMediaDownlinkVideoRouteDecision decision = qavra_media_downlink_video_resolve_output_route(request);
  if (decision.error) {
    reset();
    return Result{Outcome::kFailed, decision.error};
  }

  const bool same_stream =
      request.codec == lock_.request.codec && request.bitstream_format == lock_.request.bitstream_format;
  // A new decoder has no earlier pictures to refer to, so a change of route or stream waits for a
  // key frame. Say software stands in and a new vout allows the platform's decoder: delta packets
  // go on in software with the lock untouched, so each resolves the route again, and the next key
  // frame switches.
  if (!same_stream || decision.route != lock_.route) {
    // Any vout takes software pictures, so that route can serve until the key frame.
    if (!packet.key_frame && same_stream && software_) return std::nullopt;
    if (!packet.key_frame) return Result{Outcome::kNeedsKeyFrame};
    reset();
  }
  lock_ = {decision.route, request, target.vout_generation, packet.width, packet.height};
  return std::nullopt;
}

Result DownlinkVideoDecodeContext::decode_natively(const QavraMediaEncodedPacket& packet, const Target& target) {
  if (!native_) {
    // Held to the end of this block, so it covers the creation of the decoder. Without it the
    // packet is given up and a key frame awaited, which does not fail the track.
    const auto use = target.lease->use();
    if (!use) return {Outcome::kNeedsKeyFrame};
    const video::QavraVideoNativeDecoderConfig config{packet.codec, packet.bitstream_format, packet.width,
                                                      packet.height, target.lease->vout};
    video::QavraVideoNativeDecoder* created = nullptr;
    if (const QavraError error = qavra_video_native_decoder_create(&config, &created)) {
      return fall_back(packet, "decoder_create", error);
    }
    native_.reset(created);
  }
  const QavraVideoEncodedFrame frame = encoded_frame_of(packet);
  QavraVideoOutputUnit unit;
  const QavraError error = qavra_video_native_decoder_decode(native_.get(), &frame, packet.duration_us, &unit);
  const Outcome outcome = outcome_of(error);
  return outcome == Outcome::kFailed ? fall_back(packet, "decoder_decode", error) : Result{outcome, error, unit};
}

Result DownlinkVideoDecodeContext::decode_in_software(const QavraMediaEncodedPacket& packet) {
  if (!software_) {
    const QavraVideoDecoderConfig config{packet.codec, packet.bitstream_format, QAVRA_VIDEO_PIXEL_FORMAT_I420};
    QavraVideoDecoder* created = nullptr;
    // `software_` stays empty on failure, so a later packet tries to create the decoder again.
    if (const QavraError error = qavra_video_decoder_create(&config, &created)) return {Outcome::kFailed, error};
    software_.reset(created);
  }
  QavraVideoOutputUnit unit;
  const QavraError error = downlink_video_decode_packet(*software_, packet, pictures_, unit);
  return {outcome_of(error), error, unit};
}

Result DownlinkVideoDecodeContext::fall_back(const QavraMediaEncodedPacket& packet, const char* stage,
                                             QavraError error) {
  // An explicit preference is not overruled: the error goes back as it is, and the worker fails
  // the track.
  if (lock_.request.preference != QAVRA_VIDEO_DECODER_PREFERENCE_AUTO) return {Outcome::kFailed, error};
  // This must come before the next picture is logged, since `log_route` tells the backend by
  // whether `native_` is set.
  native_.reset();
  lock_.route = Route::kSoftwarePixelFrame;
  lock_.logged = false;
  kLog.warn(
      "[auto_fallback] event=video_downlink_auto_fallback %s backend=FFmpeg stage=%s candidate_backend=platform_native "
      "error=%s cause=%s_failed final_route=SOFTWARE_PIXEL_FRAME",
      log_fields().c_str(), stage, qavra_error_to_string(error), stage);

  // The software decoder starts empty, so only a key frame can be decoded at once. A delta packet
  // counts as failed here and ends below as a wait for a key frame.
  const Result result = packet.key_frame ? decode_in_software(packet)
                                         : Result{Outcome::kFailed, QAVRA_ERROR_VIDEO_DECODER_OUTPUT_RETRIEVE_FAILED};
  if (result.outcome != Outcome::kFailed) return result;
  kLog.warn(
      "[auto_fallback_recovery] event=video_downlink_auto_fallback_recovery %s backend=FFmpeg stage=software_decode "
      "error=%s cause=software_decode_failed action=wait_key_frame pts_us=%lld width=%u height=%u",
      log_fields().c_str(), qavra_error_to_string(result.error), ll{packet.pts_us}, packet.width, packet.height);
  // Not `kFailed`, which would fail the track. The worker drops packets up to the next key frame
  // and resets this context before decoding it, so the route is resolved afresh and the platform's
  // decoder may be tried again.
  return {Outcome::kNeedsKeyFrame, result.error};
}

void DownlinkVideoDecodeContext::log_route(Result& first) {
  lock_.logged = true;
  // Set only for the first picture after a new lock, a new size or a fallback; the worker then
  // stores it as the track's current backend.
  first.new_backend = native_ ? QAVRA_VIDEO_DECODER_BACKEND_PLATFORM : QAVRA_VIDEO_DECODER_BACKEND_SOFTWARE;
  const std::string fields = log_fields();
  const char* const backend = native_ ? qavra_video_native_decoder_backend_name(native_.get()) : "FFmpeg";
  const QavraVideoOutputUnit& unit = first.unit;
  kLog.info(
      "[route_lock] event=video_downlink_route_locked %s backend=%s stage=route_lock error=OK cause=route_locked "
      "target_kind=%s",
      fields.c_str(), backend, native_ ? "apple_corevideo" : "software_pixel");
  kLog.info(
      "[output_unit_first] event=video_output_unit_first %s backend=%s stage=ready_queue error=OK "
      "cause=first_output_unit unit_kind=%s pts_us=%lld width=%u height=%u",
      fields.c_str(), backend, video::output_unit_kind_name(unit.kind), ll{unit.pts_us}, unit.width, unit.height);
}

}  // namespace qavra::media
