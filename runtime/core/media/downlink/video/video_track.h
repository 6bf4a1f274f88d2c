#pragma once

#include <qavra/downlink_video.h>

#include <atomic>

#include "media/downlink/track.h"
#include "media/downlink/video/output_queue.h"
#include "media/downlink/video/render_clock.h"
#include "media/downlink/video/render_coordinator.h"
#include "media/downlink/video/video_metrics.h"
#include "video/device_lease.h"

namespace qavra::media {

inline constexpr Logger kVideoDownlinkLog{"media_downlink_video"};

/// What a video track knows of its present run. Start and stop reset it.
struct DownlinkVideoRun {
  bool awaiting_key_frame = true;
  bool fast_render_armed = false;
  int64_t startup_pts_us = kNoPts;  // Of the key frame with which decoding began.
  int64_t startup_ready_us = 0;     // When the latest picture became ready, while none had been rendered.
  std::optional<int64_t> last_submitted_pts_us;
  uint64_t decoded_count = 0;
  uint64_t rendered_count = 0;
  uint64_t fast_rendered_count = 0;
};

/// How the present vout is doing. Each new vout starts afresh, and so does each run.
struct DownlinkVideoOutputState {
  std::shared_ptr<video::VoutLease> lease;  // Null without a vout, and while stopped.
  QavraError open_error = QAVRA_ERROR_OK;
  int64_t blocked_until_us = 0;  // Not 0 while pictures that are due have nowhere to go.
  uint64_t no_vout_count = 0;

  bool blocked() const { return blocked_until_us != 0; }
};

/// One received video stream on its way to a vout:
///
///   submit -> packet buffer -> decode thread -> ready queue -> render thread -> vout
///
/// The workers use the vout outside the track mutex, through its lease. A worker that finds `output.lease` changed when
/// it is back under the mutex knows that its work was overtaken by set_vout or stop, and drops it without failing.
class DownlinkVideoTrack : public DownlinkTrack, public DownlinkClockFollower {
 public:
  DownlinkVideoTrack();

  // Called with no lock held.

  QavraError submit_frame(QavraVideoEncodedFrame frame);
  void set_vout(QavraVideoVout* vout);
  QavraError set_options(const QavraMediaDownlinkVideoOptions& options);

  void follow_audio(const DownlinkTrack& audio);
  /// INVALID_ARGUMENT if that would close a circle.
  QavraError follow_video(DownlinkVideoTrack& source);
  void use_self_timing();

  // Called with the track mutex held.

  /// Stores a size that is not 0, and posts it to the observer if it is new.
  void post_output_size_locked(uint32_t width, uint32_t height);
  /// Lets the coordinator see the queues, and says whether the decoder is to wait.
  bool update_throttle_locked(bool output_blocked);
  /// `in_flight_us` is the duration of a ready picture that is about to be rendered.
  void publish_pending_locked(int64_t in_flight_us = 0);
  /// A worker's pause, which only a stop cuts short.
  void sleep_locked(std::unique_lock<std::mutex>& lock, uint32_t wait_ms);

  /// Has a lock of its own. The render thread closes the former vouts that a callback could not.
  video::EndedLeases former_vouts;

  // Guarded by the track mutex.
  DownlinkVideoRun run;
  DownlinkVideoOutputState output;
  uint64_t vout_generation = 0;
  DownlinkClockBinding clock_binding;
  DownlinkVideoOutputQueue ready_queue;
  DownlinkVideoMetricsState metrics;
  QavraMediaDownlinkVideoDebugSnapshot debug{};  // Also the one place of the decoder preference.
  uint32_t output_width = 0;                     // Unlike the debug snapshot's size, this one outlasts a stop.
  uint32_t output_height = 0;

 private:
  void begin_run_locked() override;
  void leave_clocks() override { use_self_timing(); }
  void end_run_locked(bool deferred) override;
  void close_output() override { former_vouts.finish(); }
  void call_on_state_changed(const CallbackSlot::Client& client, QavraMediaDownlinkState state,
                             QavraError error) override;

  void on_source_advanced() override { pipeline.condition.notify_all(); }
  void on_source_gone(const DownlinkClockSource& source) override;
  int64_t input_frame_interval_us() const override { return last_duration_us_; }

  QavraMediaDownlinkVideo* handle();
  void reset_run_locked();
  void take_vout_locked();
  void give_up_vout_locked();
  /// Nothing if a frame is to be queued, and otherwise the result of its submit.
  std::optional<QavraError> refusal_locked() const;
  QavraError queue_packet_locked(QavraMediaEncodedPacket packet);
  template <typename Bind>
  void rebind_clock(Bind bind);

  std::atomic<int64_t> last_duration_us_{kNoPts};  // Written under the track mutex.

  // Guarded by the track mutex.
  QavraVideoVout* vout_ = nullptr;
  MediaRenderCoordinator coordinator_;
};

/// Whether `source` is `follower`, or follows it by way of any number of video tracks. No lock is held.
bool qavra_media_sync_would_form_cycle(DownlinkVideoTrack& follower, DownlinkVideoTrack& source);

// The bodies of the two worker threads.
void downlink_video_decode_worker_run(DownlinkVideoTrack& track);
void downlink_video_render_worker_run(DownlinkVideoTrack& track);

}  // namespace qavra::media

struct QavraMediaDownlinkVideo final : qavra::media::DownlinkVideoTrack {};
