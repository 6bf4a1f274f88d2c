#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "media/callback_slot.h"
#include "media/downlink/clock_source.h"
#include "media/downlink/latency_controller.h"
#include "media/downlink/metrics.h"
#include "media/downlink/packet_buffer.h"
#include "media/downlink/track_state.h"
#include "media/raw_dump/raw_dump_writer.h"
#include "media/shared_handle.h"

namespace qavra::media {

/// What an audio and a video downlink have in common: the packet buffer, the observer, the worker threads and the order
/// of starting and stopping.
///
/// A stop has two halves. The first ends the run under the mutex and never waits. The second joins the workers and
/// closes the device, which the track's own threads cannot do: a stop on one of them leaves that half to a new thread.
///
/// Lock order: the track mutex (`pipeline.mutex`), then the leaves inside `observer` and any track's `clock`. No thread
/// holds the mutexes of two tracks.
class DownlinkTrack : public SharedHandle {
 public:
  DownlinkTrack(const char* media_kind, size_t packet_capacity);
  ~DownlinkTrack() override;

  // Called with no lock held.

  /// INVALID_ARGUMENT when running, IN_USE on a thread that a stop is waiting for, or check_start_locked()'s error.
  QavraError start();
  void stop();
  /// Drops a reference. The last one stops the track and dismisses its followers.
  void release();
  QavraError set_buffer_options(const QavraOutputBufferOptions& options);
  /// NOT_STARTED when not running.
  QavraError signal_end_of_stream();

  // Called with the track mutex held.

  bool running() const { return phase_ == Phase::kRunning; }
  /// Tells the observer of a change, or of a repetition too if forced, once `observer.deliver()` follows after the
  /// unlock. Does nothing once the run has ended.
  void post_state_locked(QavraMediaDownlinkState state, QavraError error = QAVRA_ERROR_OK, bool force = false);
  /// Enters the failed state, and posts it the first time.
  void fail_locked(QavraError error);
  /// Says that a raw dump ended because it lost a frame (once: the append that lost it ends it). No lock is held.
  void report_raw_dump_result(QavraError error);
  /// Traces, queues and counts a submitted packet, and wakes the workers. Errors: MEDIA_DOWNLINK_QUEUE_FULL.
  QavraError push_packet_locked(QavraMediaEncodedPacket packet, DownlinkMetricsState& metrics, int64_t now_us);
  /// Begins a decoder's turn: lets the buffer see the time, and that it has run dry.
  void update_buffer_policy_locked(uint64_t now_ms);
  /// Takes the next packet for the decoder.
  std::optional<QavraMediaEncodedPacket> pop_packet_locked(DownlinkMetricsState& metrics, int64_t now_us);
  /// Counts the calling thread, a device's, among the track's own until the stop is complete.
  void note_device_thread_locked();
  /// Whether this is a worker, the device's thread or a thread inside the observer, none of which may wait for the
  /// rest.
  bool on_own_thread_locked() const;

  // These have locks of their own.
  CallbackSlot observer;
  const std::shared_ptr<DownlinkClockSource> clock;
  const std::shared_ptr<internal::MediaRawDumpState> raw_dump;

  // Guarded by the track mutex.
  DownlinkTrackPipeline pipeline;
  DownlinkLatencyController latency_controller;
  DownlinkRenderStateMachine render_state;
  DownlinkPacketBuffer packet_buffer;

 protected:
  /// Starts a thread that keeps the track alive, logs its start and end as `event`, and is joined by stop.
  void start_worker_locked(const char* name, const Logger& log, const char* event, std::function<void()> body);

 private:
  enum class Phase { kStopped, kRunning, kRunEnded, kFinishing };

  virtual QavraError check_start_locked() const { return QAVRA_ERROR_OK; }
  /// Resets what the subclass keeps per run, and starts its workers. The members above are reset already.
  virtual void begin_run_locked() = 0;
  /// Begins every stop, also that of a track which is not running. No lock is held.
  virtual void leave_clocks() = 0;
  /// The first half of a stop. `deferred` says that stop will return before the second half has run.
  virtual void end_run_locked(bool deferred) = 0;
  /// The second half: the workers are gone, no lock is held, and no start can intervene.
  virtual void close_output() = 0;
  virtual void call_on_state_changed(const CallbackSlot::Client& client, QavraMediaDownlinkState state,
                                     QavraError error) = 0;

  void end_run(bool deferred);
  /// Returns once no stop is under way, doing the second half of one if nobody else has begun to.
  void finish_stop(std::unique_lock<std::mutex>& lock);
  void finish_stop_on_new_thread();
  void post_state(QavraMediaDownlinkState state, QavraError error, bool force);

  // Guarded by the track mutex.
  Phase phase_ = Phase::kStopped;
  DownlinkObserverState observer_state_;
  std::vector<std::thread> workers_;
  std::vector<uint64_t> own_thread_ids_;
};

}  // namespace qavra::media
