#pragma once

#include "facade/media/downlink_output.h"
#include "facade/media/preview.h"

namespace qavra::facade {

struct VideoDownlinkApi {
  using Downlink = QavraMediaDownlinkVideo;
  using Metrics = QavraMediaDownlinkVideoMetricsSnapshot;
  using Debug = QavraMediaDownlinkVideoDebugSnapshot;
  static constexpr auto create = qavra_media_downlink_video_create;
  static constexpr auto release = qavra_media_downlink_video_release;
  static constexpr auto set_buffer_options = qavra_media_downlink_video_set_buffer_options;
  static constexpr auto clear_observer = qavra_media_downlink_video_clear_observer;
  static constexpr auto start = qavra_media_downlink_video_start;
  static constexpr auto stop = qavra_media_downlink_video_stop;
  static constexpr auto signal_end_of_stream = qavra_media_downlink_video_signal_end_of_stream;
  static constexpr auto start_raw_dump = qavra_media_downlink_video_start_raw_dump;
  static constexpr auto stop_raw_dump = qavra_media_downlink_video_stop_raw_dump;
  static constexpr auto get_metrics_snapshot = qavra_media_downlink_video_get_metrics_snapshot;
  static constexpr auto get_debug_snapshot = qavra_media_downlink_video_get_debug_snapshot;
  static constexpr auto reset_metrics_session = qavra_media_downlink_video_reset_metrics_session;
};

using VideoOutputBase = Observed<DownlinkOutput<VideoDownlinkApi>, QavraVideoOutput, QavraVideoOutputObserver>;

}  // namespace qavra::facade

struct QavraVideoOutput final : qavra::facade::VideoOutputBase {
 public:
  static constexpr char kName[] = "video_output";

  QavraVideoOutput() : Observed(kName, qavra::facade::Medium::kVideo) {}

  QavraError set_options(const QavraVideoOutputOptions& options);
  QavraError attach_view(QavraVideoVout* vout);
  QavraError detach_view();
  QavraError get_metrics_snapshot(QavraVideoOutputMetricsSnapshot* out);
  QavraError get_debug_snapshot(QavraVideoOutputDebugSnapshot* out);

  /// Makes `input` the preview owner, and gives it the view.
  QavraError claim_for_preview(const std::shared_ptr<qavra::facade::PreviewOwner>& input, QavraVideoVout*& out_vout);
  void release_from_preview();

  /// Keeps the times of the connection's present attempt, which the metrics count the first picture from.
  void maybe_pin_video_output_conn_metrics(QavraConn& from);

  /// Has the running downlink, if there is one, follow `audio`: the downlink that the audio output of the same
  /// connection and stream has just started.
  void follow_started_audio(QavraMediaDownlinkAudio* audio, const qavra::facade::ConnRef& from);

  QavraError check_attachable_locked(const QavraConn& to, uint8_t stream_id) override;
  void bind_locked(qavra::facade::ConnRef to, uint8_t stream_id) override;
  void warm_up(const qavra::facade::ConnRef& to) override;

 private:
  static void on_video_downlink_output_size_changed(QavraMediaDownlinkVideo*, uint32_t width, uint32_t height,
                                                    void* output);

  void shut_down() override;
  bool is_in_use_locked() const override;
  bool is_strict_failure(QavraError error) const override;
  QavraError configure_locked(QavraMediaDownlinkVideo* downlink) override;
  void on_downlink_started(QavraMediaDownlinkVideo* downlink) override;
  void follow_audio(QavraMediaDownlinkVideo* downlink, const qavra::facade::ConnRef& from, uint8_t stream_id);
  void bind_clock(QavraMediaDownlinkVideo* downlink, QavraMediaDownlinkAudio* audio, const qavra::facade::ConnRef& from,
                  const char* event);

  // Guarded by the mutex.
  QavraVideoOutputOptions options_{};
  QavraVideoVout* view_ = nullptr;
  std::shared_ptr<qavra::facade::PreviewOwner> preview_owner_;
  std::optional<std::uint64_t> pinned_generation_;
  QavraConnMetricsSnapshot pinned_{};
};
