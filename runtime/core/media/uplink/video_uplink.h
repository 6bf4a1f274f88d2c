#pragma once

#include <qavra/uplink_video.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "media/callback_slot.h"
#include "media/shared_handle.h"
#include "media/uplink/pts_timeline.h"
#include "media/uplink/video_codec_chain.h"
#include "media/uplink/video_work_queue.h"
#include "video/device_lease.h"

/// Hands one video stream to a sink, from a worker thread:
///
///   capture thread: preview, copy -> work queue -> worker: convert, encode, stamp -> sink
///   submit: copy                  -> work queue -> worker: stamp                  -> sink
///
/// A stop has two halves, like a downlink's. The first ends the run under the mutex and never waits. The second closes
/// the devices and joins the worker, which a callback cannot do: a stop made in one leaves that half to a new thread.
///
/// Lock order: `mutex_`, then the work queue's, then the leaves inside the leases, the timeline and the two slots.
struct QavraMediaUplinkVideo final : qavra::media::SharedHandle {
 public:
  void set_vin(QavraVideoVin* vin);
  void set_pts_source(QavraMediaPtsTimeline* pts_source);
  void set_options(const QavraMediaUplinkVideoOptions& options);
  /// Null clears it.
  QavraError set_preview_vout(QavraVideoVout* vout);
  std::pair<uint32_t, uint32_t> output_size();

  QavraError start();
  void stop();

  QavraError submit_encoded_frame(const QavraVideoEncodedFrame& frame);
  QavraError request_key_frame();

  qavra::media::CallbackSlot observer;
  qavra::media::CallbackSlot sink;

 private:
  using Lock = std::unique_lock<std::mutex>;
  using Preview = std::shared_ptr<qavra::video::VoutLease>;
  using WorkItem = qavra::media::UplinkVideoWorkQueue::Item;

  enum class Phase { kStopped, kStarting, kRunning, kRunEnded, kFinishing };

  /// What one start makes. It is complete before another thread sees it, and is the capture callback's user data.
  struct Run {
    QavraMediaUplinkVideo& uplink;
    QavraMediaUplinkVideoOptions options;            // With a camera, the size and rate that it delivers.
    std::shared_ptr<qavra::video::VinLease> camera;  // Null on the encoded route.
    qavra::media::UplinkVideoCodecChain chain;
    std::optional<qavra::media::UplinkVideoWorkQueue> queue;
    std::thread worker;
    uint64_t captured_count = 0;  // The capture thread's.

    // Set by a stop for its second half, which logs its steps. Undoing a failed start does not.
    bool stopped = false;
    const QavraVideoVout* last_preview = nullptr;
  };

  struct StartFailure {
    const char* step;
    QavraError error;
    bool reported = true;  // To the observer.
    bool emitted = true;
  };

  // Starting and stopping.
  QavraError check_start_locked() const;
  std::optional<StartFailure> open(Run& run, QavraVideoVout* preview_vout, Preview& out_preview);
  std::optional<StartFailure> open_camera(Run& run);
  std::optional<StartFailure> start_video_worker(Run& run);
  std::optional<StartFailure> start_camera(Lock& lock, const Run& run);
  void begin_stop_locked();
  void end_run_locked();
  /// Returns once no start or stop is under way, doing the second half of a stop if nobody else has begun to.
  void settle(Lock& lock);
  void close(Run& run);
  void replace_preview_locked(Preview preview);
  bool running_locked() const { return phase_ == Phase::kRunning; }
  bool inside_own_callback_locked() const;

  // The way of a frame.
  static void qavra_media_uplink_video_on_vin_frame(QavraVideoVin* vin, const QavraVideoPixelFrame* frame, void* run);
  void capture(Run& run, const QavraVideoPixelFrame& frame);
  bool show_preview(const QavraVideoPixelFrame& frame, std::optional<uint64_t> trace_number);
  void run_uplink_video_worker(Run& run);
  void encode_and_send(Run& run, qavra::media::QavraMediaDecodedFrame& picture, const WorkItem& item);
  void dispatch(const qavra::media::QavraMediaEncodedVideoPacket& packet, const WorkItem& item);
  void send(QavraVideoEncodedFrame& frame);

  // Reports.
  void report_failure(QavraError error);
  void post_state_locked(QavraMediaUplinkState state, QavraError error);
  void post_output_size_locked(uint32_t width, uint32_t height);

  /// Has a lock of its own. The capture thread, or without one the worker, closes the former previews that a callback
  /// could not.
  qavra::video::EndedLeases former_previews_;

  std::mutex mutex_;  // Guards the fields below. Never held while a device, the processor or the encoder is called.
  std::condition_variable phase_changed_;
  Phase phase_ = Phase::kStopped;
  std::shared_ptr<Run> run_;  // From the end of kStarting until the stop is complete.
  QavraVideoVin* vin_ = nullptr;
  QavraVideoVout* preview_vout_ = nullptr;
  Preview preview_;  // Set while running with `preview_vout_` open.
  QavraMediaUplinkVideoOptions options_{.codec = QAVRA_MEDIA_CODEC_H264};
  QavraVideoBitstreamFormat required_bitstream_format_ = 0;  // Any, until options are set.
  std::pair<uint32_t, uint32_t> output_size_;
  QavraMediaPtsTimeline own_timeline_;
  std::shared_ptr<QavraMediaPtsTimeline> pts_source_;  // Kept alive while it is set.
};
