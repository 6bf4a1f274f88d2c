#include "facade/media/audio_output.h"

#include "facade/media/video_output.h"

using namespace qavra::facade;

QavraError QavraAudioOutput::set_aout(QavraAudioAout* aout) {
  const std::lock_guard lock(mutex);
  if (!aout || conn) return QAVRA_ERROR_INVALID_ARGUMENT;
  aout_ = aout;
  return QAVRA_ERROR_OK;
}

QavraError QavraAudioOutput::set_options(const QavraAudioOutputOptions* options) {
  const std::lock_guard lock(mutex);
  if (!options || conn) return QAVRA_ERROR_INVALID_ARGUMENT;
  options_ = *options;
  return QAVRA_ERROR_OK;
}

QavraError QavraAudioOutput::get_metrics_snapshot(QavraAudioOutputMetricsSnapshot* out) {
  return out ? read_metrics(*out) : QAVRA_ERROR_INVALID_ARGUMENT;
}

QavraError QavraAudioOutput::get_debug_snapshot(QavraAudioOutputDebugSnapshot* out) {
  if (!out) return QAVRA_ERROR_INVALID_ARGUMENT;
  QavraMediaDownlinkAudioDebugSnapshot debug{};
  if (const QavraError error = read_debug(debug)) return error;
  *out = {debug.codec, debug.format.sample_rate_hz, debug.format.channels};
  return QAVRA_ERROR_OK;
}

void QavraAudioOutput::warm_up(const ConnRef& to) {
  std::unique_lock lock(mutex);
  const bool has_device = aout_ != nullptr;
  lock.unlock();
  has_device ? Output::warm_up(to) : notify_output_state();
}

QavraError QavraAudioOutput::configure_locked(QavraMediaDownlinkAudio* downlink) {
  static constexpr QavraMediaDownlinkAudioObserver kAudioDownlinkObserver{on_downlink_state_changed};
  constexpr uint32_t kFullVolume = 100;
  if (!aout_) return QAVRA_ERROR_NOT_BOUND;

  const QavraMediaDownlinkAudioOptions options{options_.volume != 0 ? options_.volume : kFullVolume, options_.agc_level,
                                               options_.ans_level};
  DownlinkOutput* const self = this;
  if (const QavraError error = qavra_media_downlink_audio_set_observer(downlink, &kAudioDownlinkObserver, self))
    return error;
  if (const QavraError error = qavra_media_downlink_audio_set_aout(downlink, aout_)) return error;
  return qavra_media_downlink_audio_set_options(downlink, &options);
}

void QavraAudioOutput::on_downlink_started(QavraMediaDownlinkAudio* downlink) {
  std::unique_lock lock(mutex);
  const ConnRef bound = conn;
  const uint8_t stream_id = stream;
  lock.unlock();
  // The video of the stream went to its own clock when the downlink before this one stopped.
  if (const auto video = std::static_pointer_cast<QavraVideoOutput>(partner_of(bound, stream_id, Medium::kVideo))) {
    video->follow_started_audio(downlink, bound);
  }
}
