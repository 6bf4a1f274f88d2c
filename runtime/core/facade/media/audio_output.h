#pragma once

#include "facade/media/downlink_output.h"

namespace qavra::facade {

struct AudioDownlinkApi {
  using Downlink = QavraMediaDownlinkAudio;
  using Metrics = QavraMediaDownlinkAudioMetricsSnapshot;
  using Debug = QavraMediaDownlinkAudioDebugSnapshot;
  static constexpr auto create = qavra_media_downlink_audio_create;
  static constexpr auto release = qavra_media_downlink_audio_release;
  static constexpr auto set_buffer_options = qavra_media_downlink_audio_set_buffer_options;
  static constexpr auto clear_observer = qavra_media_downlink_audio_clear_observer;
  static constexpr auto start = qavra_media_downlink_audio_start;
  static constexpr auto stop = qavra_media_downlink_audio_stop;
  static constexpr auto signal_end_of_stream = qavra_media_downlink_audio_signal_end_of_stream;
  static constexpr auto start_raw_dump = qavra_media_downlink_audio_start_raw_dump;
  static constexpr auto stop_raw_dump = qavra_media_downlink_audio_stop_raw_dump;
  static constexpr auto get_metrics_snapshot = qavra_media_downlink_audio_get_metrics_snapshot;
  static constexpr auto get_debug_snapshot = qavra_media_downlink_audio_get_debug_snapshot;
  static constexpr auto reset_metrics_session = qavra_media_downlink_audio_reset_metrics_session;
};

using AudioOutputBase = Observed<DownlinkOutput<AudioDownlinkApi>, QavraAudioOutput, QavraAudioOutputObserver>;

}  // namespace qavra::facade

struct QavraAudioOutput final : qavra::facade::AudioOutputBase {
 public:
  static constexpr char kName[] = "audio_output";

  QavraAudioOutput() : Observed(kName, qavra::facade::Medium::kAudio) {}

  QavraError set_aout(QavraAudioAout* aout);
  QavraError set_options(const QavraAudioOutputOptions* options);
  QavraError get_metrics_snapshot(QavraAudioOutputMetricsSnapshot* out);
  QavraError get_debug_snapshot(QavraAudioOutputDebugSnapshot* out);

  void warm_up(const qavra::facade::ConnRef& to) override;

 private:
  QavraError configure_locked(QavraMediaDownlinkAudio* downlink) override;
  void on_downlink_started(QavraMediaDownlinkAudio* downlink) override;
  bool is_strict_failure(QavraError error) const override { return error == QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE; }

  // Guarded by the mutex.
  QavraAudioOutputOptions options_{};
  QavraAudioAout* aout_ = nullptr;
};
