#include "facade/media/video_input.h"

#include "facade/media/video_output.h"

using namespace qavra;
using namespace qavra::facade;

namespace {

constexpr uint32_t kDefaultFps = 15;

bool is_valid(const QavraVideoInputOptions& options) {
  constexpr uint32_t kMinSide = 16, kMaxSide = 4096, kMaxBitrateKbps = 20000;
  const auto is_side = [](uint32_t pixels) { return pixels >= kMinSide && pixels <= kMaxSide; };
  return options.codec >= QAVRA_MEDIA_CODEC_H264 && options.codec <= QAVRA_MEDIA_CODEC_MJPEG &&
         is_side(options.width) && is_side(options.height) &&
         (options.fps == 0 || options.fps == 10 || options.fps == 15 || options.fps == 30) &&
         options.bitrate_kbps <= kMaxBitrateKbps &&
         options.encoder_preference <= QAVRA_VIDEO_ENCODER_PREFERENCE_HARDWARE;
}

}  // namespace

QavraError QavraVideoInput::set_vin(QavraVideoVin* vin) {
  const std::lock_guard lock(mutex);
  if (!vin || is_running_locked()) return QAVRA_ERROR_INVALID_ARGUMENT;
  vin_ = vin;
  return QAVRA_ERROR_OK;
}

QavraError QavraVideoInput::set_options(const QavraVideoInputOptions* options) {
  if (!options || !is_valid(*options)) return QAVRA_ERROR_INVALID_ARGUMENT;
  const std::lock_guard lock(mutex);
  options_ = *options;
  return QAVRA_ERROR_OK;
}

QavraError QavraVideoInput::configure_locked(QavraMediaUplinkVideo* uplink) {
  if (!vin_) return QAVRA_ERROR_NOT_INITIALIZED;
  if (const QavraError error = qavra_media_uplink_video_set_vin(uplink, vin_)) return error;
  const uint32_t fps = options_.fps != 0 ? options_.fps : kDefaultFps;
  if (const QavraError error = connect_uplink(uplink, {options_.codec, options_.width, options_.height, fps,
                                                       options_.bitrate_kbps, options_.encoder_preference})) {
    return error;
  }
  return preview_.vout ? qavra_media_uplink_video_set_preview_vout(uplink, preview_.vout) : QAVRA_ERROR_OK;
}

void QavraVideoInput::shut_down() {
  Input::shut_down();
  detach_preview();
}

void QavraVideoInput::request_key_frame(const QavraConn& conn, uint8_t stream_id) {
  const QavraError error = request_video_uplink_key_frame();
  kLog.info("[video_key_frame_request] done conn=%p stream=%u input=%p error=%d", &conn, stream_id, this, error);
}

QavraError QavraVideoInput::request_video_uplink_key_frame() {
  const auto running = uplink();
  if (!running) {
    kLog.warn("[video_key_frame_request_input] failed reason=uplink_missing input=%p", this);
    return QAVRA_ERROR_NOT_BOUND;
  }
  const QavraError error = qavra_media_uplink_video_request_key_frame(running.get());
  kLog.info("[video_key_frame_request_input] done input=%p uplink=%p error=%d", this, running.get(), error);
  return error;
}

QavraError QavraVideoInput::attach_preview(QavraVideoOutput* output) {
  std::shared_ptr<QavraVideoOutput> live_output = live_handle(output);
  if (!live_output) return stale_handle(output);
  const std::lock_guard lock(preview_mutex_);
  Preview next{std::move(live_output)};
  if (const QavraError error = output->claim_for_preview(share(this), next.vout)) return error;

  const Preview previous = preview_;
  const QavraError error = show(next);
  if (error) {
    show(previous);
    kLog.warn(
        "[video_input_attach_preview] failed step=bind_uplink_preview input=%p output=%p previous_output=%p uplink=%p "
        "vout=%p error=%d",
        this, output, previous.output.get(), uplink().get(), next.vout, error);
  }
  if (const auto& unused = error ? next.output : previous.output; unused && unused != preview_.output)
    unused->release_from_preview();
  return error;
}

void QavraVideoInput::detach_preview() {
  const std::lock_guard lock(preview_mutex_);
  end_preview();
}

void QavraVideoInput::drop_preview_view(const QavraVideoOutput& output) {
  const std::lock_guard lock(preview_mutex_);
  if (preview_.output.get() == &output) show({preview_.output, nullptr});
}

void QavraVideoInput::drop_preview(const QavraVideoOutput& output) {
  const std::lock_guard lock(preview_mutex_);
  if (preview_.output.get() == &output) end_preview();
}

QavraError QavraVideoInput::show(const Preview& preview) {
  std::unique_lock lock(mutex);
  preview_ = preview;
  lock.unlock();

  const auto running = uplink();
  stop_former_uplink();
  if (!running) return QAVRA_ERROR_OK;
  return preview.vout ? qavra_media_uplink_video_set_preview_vout(running.get(), preview.vout)
                      : qavra_media_uplink_video_clear_preview_vout(running.get());
}

void QavraVideoInput::end_preview() {
  const std::shared_ptr<QavraVideoOutput> output = preview_.output;
  show({});
  if (output) output->release_from_preview();
}
