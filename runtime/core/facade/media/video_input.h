#pragma once

#include <qavra/uplink_video.h>

#include "facade/media/input.h"
#include "facade/media/preview.h"
#include "facade/media/uplink_routing.h"

namespace qavra::facade {

struct VideoUplinkApi {
  using Uplink = QavraMediaUplinkVideo;
  static constexpr auto create = qavra_media_uplink_video_create;
  static constexpr auto destroy = qavra_media_uplink_video_destroy;
  static constexpr auto start = qavra_media_uplink_video_start;
  static constexpr auto stop = qavra_media_uplink_video_stop;
  static constexpr auto clear_observer = qavra_media_uplink_video_clear_observer;
  static constexpr auto clear_sink = qavra_media_uplink_video_clear_sink;
  static constexpr auto set_pts_source = qavra_media_uplink_video_set_pts_source;
};

/// What the two video inputs share: the uplink's frames and sizes are passed on, and its states are not.
template <typename Handle, typename Observer>
class VideoUplinkInput : public Observed<UplinkInput<VideoUplinkApi>, Handle, Observer> {
 public:
  using Observed<UplinkInput<VideoUplinkApi>, Handle, Observer>::Observed;

 protected:
  QavraError connect_uplink(QavraMediaUplinkVideo* uplink, const QavraMediaUplinkVideoOptions& options) {
    static constexpr QavraMediaUplinkVideoSink kSink{on_video_uplink_encoded};
    static constexpr QavraMediaUplinkVideoObserver kVideoUplinkObserver{on_video_uplink_state_changed,
                                                                        on_video_uplink_output_size_changed};
    if (const QavraError error = qavra_media_uplink_video_set_options(uplink, &options)) return error;
    if (const QavraError error = qavra_media_uplink_video_set_sink(uplink, &kSink, this)) return error;
    return qavra_media_uplink_video_set_observer(uplink, &kVideoUplinkObserver, this);
  }

 private:
  static void on_video_uplink_encoded(QavraMediaUplinkVideo*, const QavraVideoEncodedFrame* frame, void* input) {
    send_to_bindings(*static_cast<VideoUplinkInput*>(input), *frame);
  }

  static void on_video_uplink_state_changed(QavraMediaUplinkVideo*, QavraMediaUplinkState, QavraError, void*) {}

  static void on_video_uplink_output_size_changed(QavraMediaUplinkVideo*, uint32_t width, uint32_t height,
                                                  void* input) {
    share(static_cast<VideoUplinkInput*>(input))->notify(&Observer::on_output_size, width, height);
  }
};

}  // namespace qavra::facade

struct QavraVideoInput final : qavra::facade::VideoUplinkInput<QavraVideoInput, QavraVideoInputObserver>,
                               qavra::facade::PreviewOwner {
 public:
  static constexpr char kName[] = "video_input";

  QavraVideoInput() : VideoUplinkInput(qavra::facade::InputKind::kVideo, kName) {}

  QavraError set_vin(QavraVideoVin* vin);
  QavraError set_options(const QavraVideoInputOptions* options);
  void request_key_frame(const QavraConn& conn, uint8_t stream_id) override;

  QavraError attach_preview(QavraVideoOutput* output);
  void detach_preview();

  void drop_preview_view(const QavraVideoOutput& output) override;
  void drop_preview(const QavraVideoOutput& output) override;
  const void* handle() const override { return this; }

 private:
  struct Preview {
    std::shared_ptr<QavraVideoOutput> output;
    QavraVideoVout* vout = nullptr;
  };

  void shut_down() override;
  QavraError configure_locked(QavraMediaUplinkVideo* uplink) override;
  QavraError request_video_uplink_key_frame();

  // These expect preview_mutex_ to be held.
  QavraError show(const Preview& preview);
  void end_preview();

  std::mutex preview_mutex_;  // Serialises changes of the preview. Taken before any object's mutex.

  // Guarded by the mutex. The preview changes only under both.
  QavraVideoInputOptions options_{QAVRA_MEDIA_CODEC_H264, 320, 180};
  QavraVideoVin* vin_ = nullptr;
  Preview preview_;
};
