/*
 * Encodes I420 pictures to H.264 one at a time. Each call submits a picture, has the session
 * complete its frames, and takes the oldest entry from a queue. The session's callback fills that
 * queue, after turning length-prefixed units into Annex B. A key frame request is a flag that goes
 * along with each picture until a key frame has been delivered.
 */
#include "video/apple/hardware_encoder.h"

#include "foundation/logger.h"
#include "video/encoder_common.h"
#include "video/frame_picture.h"

namespace qavra::video {
namespace {

constexpr Logger kLog{"video_encoder_apple_hardware"};
constexpr int kBackend = QAVRA_VIDEO_ENCODER_BACKEND_HARDWARE;

/// A key frame gets its parameter sets, so that a receiver can start there. Empty if the sample is malformed.
platform::Bytes to_annex_b(const platform::EncodedSample& sample) {
  const std::vector<platform::AnnexBNal> units = platform::split_length_prefixed(sample.data);
  if (units.empty()) return {};
  platform::Bytes bytes;
  for (const platform::Bytes* set : {&sample.parameter_sets.sps, &sample.parameter_sets.pps}) {
    // Parameter sets go ahead of the picture's units, SPS first, as a decoder needs them before it
    // can read the picture. An empty set is skipped, or a start code with nothing behind it would
    // be written.
    if (sample.key_frame && !set->empty()) platform::append_annex_b(bytes, *set);
  }
  for (const platform::AnnexBNal unit : units) platform::append_annex_b(bytes, unit);
  return bytes;
}

}  // namespace

QavraError QavraVideoAppleHardwareEncoder::open() {
  if (config_.codec != QAVRA_MEDIA_CODEC_H264 || !is_valid_codec_pair(config_.codec, config_.bitstream_format) ||
      or_i420(config_.input_pixel_format) != QAVRA_VIDEO_PIXEL_FORMAT_I420) {
    kLog.error(
        "[apple_encoder_create] failed reason=codec_unsupported codec=%d bitstream=%d input_pixel_format=%d width=%u "
        "height=%u fps=%u bitrate_kbps=%u preference=%d",
        config_.codec, config_.bitstream_format, config_.input_pixel_format, config_.width, config_.height, config_.fps,
        config_.bitrate_kbps, config_.preference);
    return QAVRA_ERROR_VIDEO_ENCODER_CODEC_UNSUPPORTED;
  }
  // The session keeps a callback that holds `this`, so the encoder must stay at its address; its
  // deleted copy operations also rule out moving.
  const auto on_output = [this](const platform::EncodedSample& sample) { apple_encoder_output_callback(sample); };
  if (!succeeded("create", session_.create(config_.width, config_.height, on_output))) {
    return QAVRA_ERROR_VIDEO_ENCODER_BACKEND_UNAVAILABLE;
  }
  set_properties();
  if (!succeeded("prepare", session_.prepare())) return QAVRA_ERROR_VIDEO_ENCODER_INITIALIZATION_FAILED;

  kLog.info(
      "[apple_encoder_create] done encoder=%p codec=%d bitstream=%d width=%u height=%u fps=%u bitrate_kbps=%u "
      "preference=%d backend=%d",
      this, config_.codec, config_.bitstream_format, config_.width, config_.height, config_.fps, config_.bitrate_kbps,
      config_.preference, kBackend);
  return QAVRA_ERROR_OK;
}

/// A session that lacks one of these is still of use.
void QavraVideoAppleHardwareEncoder::set_properties() {
  succeeded("set_realtime", session_.set_realtime());
  succeeded("set_allow_frame_reordering", session_.forbid_frame_reordering());
  succeeded("set_expected_frame_rate", session_.set_expected_frame_rate(config_.fps));
  succeeded("set_max_keyframe_interval", session_.set_max_key_frame_interval(key_frame_interval(config_)));
  // With a bitrate of 0 the session is left to its own choice.
  if (config_.bitrate_kbps != 0) succeeded("set_bitrate", session_.set_average_bit_rate(bits_per_second(config_)));
}

QavraError QavraVideoAppleHardwareEncoder::encode(const QavraVideoPixelFrame& input, std::span<std::uint8_t> buffer,
                                                  QavraVideoEncodedFrame& out) {
  if (input.pixel_format != QAVRA_VIDEO_PIXEL_FORMAT_I420) return QAVRA_ERROR_INVALID_ARGUMENT;
  // The flag is passed on but not cleared here, so a rejected picture does not lose the request.
  if (!succeeded("encode", session_.encode(picture_of(input), input.pts_us, key_frame_requested_))) {
    return QAVRA_ERROR_VIDEO_ENCODER_INPUT_REJECTED;
  }
  // Makes the session hand over its samples before the queue is read. Without this wait the
  // picture just submitted might not be there yet.
  if (!succeeded("complete", session_.complete_frames())) return QAVRA_ERROR_VIDEO_ENCODER_OUTPUT_RETRIEVE_FAILED;
  return pop_encoded_output(input.pts_us, buffer, out);
}

void QavraVideoAppleHardwareEncoder::apple_encoder_output_callback(const platform::EncodedSample& sample) {
  platform::Bytes bytes = to_annex_b(sample);
  // A malformed sample is queued as an error and not dropped, so that an encode() call reports it
  // in its turn.
  const QavraError result = bytes.empty() ? QAVRA_ERROR_VIDEO_ENCODER_OUTPUT_CONVERSION_FAILED : QAVRA_ERROR_OK;
  outputs_.push_back({result, std::move(bytes), sample.pts_us.value_or(0), sample.key_frame});
}

QavraError QavraVideoAppleHardwareEncoder::pop_encoded_output(std::int64_t input_pts_us, std::span<std::uint8_t> buffer,
                                                              QavraVideoEncodedFrame& out) {
  // The session may produce nothing for a picture. A sample that comes later is then returned by a
  // later call, one for each call.
  if (outputs_.empty()) return QAVRA_ERROR_VIDEO_ENCODER_OUTPUT_PENDING;
  const EncodedOutput output = std::move(outputs_.front());
  // Removed before its result is looked at, so that a failed entry cannot block those behind it.
  outputs_.pop_front();
  if (output.result) return output.result;

  // A sample without a time carries 0 and takes the time of the picture just submitted.
  const std::int64_t pts_us = output.pts_us != 0 ? output.pts_us : input_pts_us;
  if (!deliver_encoded_frame(config_, output.annex_b, pts_us, output.key_frame, buffer, out)) {
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  // Cleared after delivery: if the key frame does not fit the caller's buffer, the next picture
  // asks for one again.
  if (output.key_frame) key_frame_requested_ = false;
  return QAVRA_ERROR_OK;
}

void QavraVideoAppleHardwareEncoder::request_key_frame() {
  key_frame_requested_ = true;
  kLog.info("[apple_encoder_request_key_frame] done backend=%d codec=%d width=%u height=%u", kBackend, config_.codec,
            config_.width, config_.height);
}

QavraError QavraVideoAppleHardwareEncoder::reset() {
  // Completing comes before clearing, so that samples still in the session land in the queue and
  // are discarded with it. In the other order they would come out after the reset.
  if (!succeeded("reset", session_.complete_frames())) return QAVRA_ERROR_VIDEO_ENCODER_CONTROL_REQUEST_FAILED;
  outputs_.clear();
  key_frame_requested_ = false;
  return QAVRA_ERROR_OK;
}

bool QavraVideoAppleHardwareEncoder::succeeded(const char* step, platform::CodecStatus status) const {
  if (status == 0) return true;
  kLog.error(
      "[apple_encoder_%s] failed status=%d codec=%d bitstream_format=%d width=%u height=%u fps=%u bitrate_kbps=%u "
      "preference=%d backend=%d",
      step, status, config_.codec, config_.bitstream_format, config_.width, config_.height, config_.fps,
      config_.bitrate_kbps, config_.preference, kBackend);
  return false;
}

}  // namespace qavra::video
