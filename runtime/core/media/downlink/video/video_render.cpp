// The render thread of a video track: from the ready queue to the vout.
#include <algorithm>

#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/thread.h"
#include "media/downlink/video/render_summary.h"
#include "media/downlink/video/video_track.h"
#include "video/device.h"

namespace qavra::media {
namespace {

constexpr const Logger& kLog = kVideoRenderLog;

constexpr uint32_t kRetryWaitMs = kWorkerWait.count();
constexpr int64_t kOutputBlockedUs = 50'000;
// Serves both as the speed that an overloaded ready queue asks for and as the least speed that is
// logged as fast consumption.
constexpr uint32_t kCatchUpSpeed = 2;
constexpr QavraVideoIoConfig kDefaultVoutConfig{640, 360, 15, QAVRA_VIDEO_PIXEL_FORMAT_I420};

/// During a use of the lease, with no lock held.
QavraError open_vout(const void* downlink, video::VoutLease& lease, uint32_t width, uint32_t height) {
  QavraVideoVout* const vout = lease.vout;
  vout->ended_leases.finish();  // Or a vout whose close is still to come would pass for one opened on purpose.
  // A vout that is already open is adopted as it stands: the size of the picture goes into the log
  // line but is not applied. Noting it as opened lets later steps skip this function.
  if (video::is_open(*vout)) {
    lease.note_opened();
    kVideoDownlinkLog.info("[downlink_video_open] reuse_preopened_vout downlink=%p vout=%p width=%u height=%u",
                           downlink, vout, width, height);
    return QAVRA_ERROR_OK;
  }

  // Each dimension is replaced on its own, so a unit of 1280 by 0 opens at 1280 by 360.
  QavraVideoIoConfig config = kDefaultVoutConfig;
  if (width != 0) config.width = width;
  if (height != 0) config.height = height;
  const int64_t start_us = monotonic_time_us();
  const QavraError error = qavra_video_vout_open(vout, &config);
  kVideoDownlinkLog.info(
      "[downlink_video_open] attempt downlink=%p vout=%p width=%u height=%u error=%d elapsed_us=%llu", downlink, vout,
      config.width, config.height, error, static_cast<ull>(monotonic_time_us() - start_us));
  // Returns before the lease is marked, so a failed attempt leaves it unopened.
  if (error) return error;
  lease.note_opened();
  kVideoDownlinkLog.info("[downlink_video_open] done downlink=%p vout=%p width=%u height=%u", downlink, vout,
                         config.width, config.height);
  return QAVRA_ERROR_OK;
}

/// Each function is called with `lock_` held, and returns with it held. Those that give a number of milliseconds end a
/// step, and say how long to wait before the next.
class RenderWorker {
 public:
  // Takes the track mutex at once and keeps it for the life of the worker, apart from the
  // stretches run through `unlocked` and the waits.
  explicit RenderWorker(DownlinkVideoTrack& track) : track_(track), lock_(track.pipeline.mutex) {}

  // Each turn waits for a picture, tries one step, and then lets others at the mutex before it
  // sleeps for as long as the step asked.
  void run() {
    while (wait_for_picture()) {
      const uint32_t wait_ms = downlink_video_render_step();
      // A step may have released the lock to open or render, so a stop can have come in the
      // meantime.
      if (!track_.running()) break;
      downlink_video_metrics_maybe_log_periodic(track_.metrics, monotonic_time_us(), &track_, track_.debug);
      leave_lock_briefly();
      track_.sleep_locked(lock_, wait_ms);
    }
  }

 private:
  /// What one step knows about the picture at the front of the ready queue.
  struct Attempt {
    QavraVideoOutputUnit unit;  // For its description: the payload is the queue's.
    int64_t arrived_us;
    int64_t ready_us;
    DownlinkClockRenderPolicy policy;
    DownlinkClockSourceType source_type;
    DownlinkClockSource::Reading source;

    int source_number() const { return static_cast<int>(source_type); }
    // Gives a time only for the kind of source that is bound, so a log line fills at most one of
    // its two follow fields. With self timing both are `kNoPts`.
    ll pts_if(DownlinkClockSourceType type) const { return source_type == type ? source.pts_us : kNoPts; }
    ll audio_pts_us() const { return pts_if(DownlinkClockSourceType::kFollowAudio); }
    ll video_pts_us() const { return pts_if(DownlinkClockSourceType::kFollowVideo); }
  };

  /// False after a stop, and once the end of the stream has been shown.
  bool wait_for_picture() {
    // Any result but an exit lets the step run, even with an empty queue, and so the step must
    // cope with finding no picture.
    return downlink_track_pipeline_wait_for_render_locked(lock_, track_.pipeline, track_.ready_queue.empty(),
                                                          kWorkerWait) != DownlinkWaitResult::kExit;
  }

  // States and sizes posted under the lock are delivered here without it. An observer that called
  // back into the track would otherwise deadlock on the mutex, which is not recursive.
  void leave_lock_briefly() {
    unlocked(lock_, [this] {
      track_.observer.deliver();
      track_.former_vouts.finish();
    });
  }

  uint32_t downlink_video_render_step() {
    // One reading serves the whole step, so that the controllers, the clock decision and the
    // stutter tracker agree on the time. The render itself is timed separately.
    now_us_ = monotonic_time_us();
    // Runs before the speed factor is read below, since that takes the latency controller's
    // answer.
    update_controllers();
    const DownlinkVideoOutputQueue::Entry* const next = track_.ready_queue.peek();
    if (!next) return keep_waiting(0);  // The wait for a picture follows, and ends as soon as there is one.

    const DownlinkClockBinding& binding = track_.clock_binding;
    // Copies what the step needs from the queue entry, because the lock may be released later and
    // `next` must not be used after that. Without a clock source the reading is a default one.
    const Attempt attempt{next->unit,
                          next->trace.ingress_us,
                          next->trace.output_ready_us,
                          {.speed_factor = speed_factor()},
                          binding.type,
                          binding.source ? binding.source->read() : DownlinkClockSource::Reading{}};
    // A picture that is not due stays at the front of the queue, and the next step judges it
    // afresh.
    if (const DownlinkClockRenderDecision decision = decide(attempt); !decision.render_now) {
      return keep_waiting(decision.wait_ms);
    }
    track_.publish_pending_locked(attempt.unit.duration_us);
    // Posted before the lease is looked at, so the size is made known even while there is no vout.
    track_.post_output_size_locked(attempt.unit.width, attempt.unit.height);

    // This copy keeps the lease alive while the lock is released, and lets the code afterwards
    // tell by comparison whether the track was given another one.
    const std::shared_ptr<video::VoutLease> lease = track_.output.lease;
    if (!lease) {
      log_missing_vout(attempt);
      return wait_for_output();
    }
    // Held until the step returns, so one use covers both the opening and the render.
    const auto use = lease->use();
    const QavraError error = downlink_video_ensure_vout_open(*lease, attempt.unit);
    // The lease was replaced during the opening, so the result says nothing about the present
    // output. The picture is still queued, and the next step tries the new lease without delay.
    if (lease != track_.output.lease) return 0;
    // An unbound vout is treated like a missing one: the picture waits, and no error is stored, so
    // the opening is tried again later.
    if (error == QAVRA_ERROR_NOT_BOUND) return wait_for_output();
    return error ? downlink_video_mark_open_failed(error) : render(attempt, lease);
  }

  // Reports the backlog on both sides of the decoder. With 120 ms of packets and 40 ms of pictures
  // the local delay is 160 ms. `blocked` is read once so that the throttle and the controller see
  // the same answer.
  void update_controllers() {
    const int64_t packets_us = track_.packet_buffer.carried_duration_us();
    const int64_t ready_us = track_.ready_queue.carried_duration_us();
    const bool blocked = track_.output.blocked();
    downlink_latency_controller_update(track_.latency_controller,
                                       {.packet_video_depth = track_.packet_buffer.size(),
                                        .packet_video_duration_us = packets_us,
                                        .video_ready_depth = track_.ready_queue.size(),
                                        .video_ready_duration_us = ready_us,
                                        .effective_local_delay_us = packets_us + ready_us,
                                        .decode_throttled = track_.update_throttle_locked(blocked),
                                        .output_blocked = blocked},
                                       now_us_);
  }

  uint32_t speed_factor() const {
    // The strongest request wins and they do not add up: with 1 from both the controller and the
    // packet buffer, an overloaded ready queue makes it 2.
    return std::max({track_.latency_controller.speed_factor(), track_.packet_buffer.speed_factor(),
                     track_.ready_queue.is_overloaded() ? kCatchUpSpeed : 1});
  }

  DownlinkClockRenderDecision decide(const Attempt& attempt) {
    const ll pts_us = attempt.unit.pts_us;
    const size_t ready_depth = track_.ready_queue.size();
    // The startup picture skips the clock only under self timing. A track that follows another
    // must still keep to its source.
    if (track_.run.fast_render_armed && attempt.source_type == DownlinkClockSourceType::kSelf) {
      // Without a vout this is asked again at every step.
      if (std::exchange(fast_render_logged_pts_us_, pts_us) != pts_us) {
        kLog.info(
            "[startup_key_frame] fast_render_armed frame_pts_us=%lld source=%d follow_audio_pts_us=%lld "
            "follow_video_pts_us=%lld ready_depth=%zu ingress_depth=%zu",
            pts_us, attempt.source_number(), attempt.audio_pts_us(), attempt.video_pts_us(), ready_depth,
            track_.packet_buffer.size());
      }
      return {.render_now = true};
    }

    DownlinkClockBinding& binding = track_.clock_binding;
    // The evaluation may raise this counter, so comparing before and after shows whether this very
    // picture met audio that was not ready.
    const uint64_t unready_before = binding.audio_unavailable_count;
    const DownlinkClockRenderDecision decision = downlink_clock_evaluate_render(
        binding, pts_us, attempt.arrived_us, attempt.ready_us, ready_depth, now_us_, attempt.policy, attempt.source);
    const ull unready = binding.audio_unavailable_count;
    if (unready != unready_before && LogThrottle::passes(unready, kWaitingLogPeriod)) {
      kLog.warn(
          "[render_decision] follow_audio_unready count=%llu frame_pts_us=%lld ready_depth=%zu decision_due=%d "
          "decision_drop=0 wait_ms=%u",
          unready, pts_us, ready_depth, decision.render_now, decision.wait_ms);
    }
    return decision;
  }

  // Every step that ends without a render or a failure to open passes through here or returns 0,
  // and this is where a long enough pause is reported as buffering. The argument is returned so
  // that callers can end the step in one statement.
  uint32_t keep_waiting(uint32_t wait_ms) {
    track_.publish_pending_locked();
    if (downlink_render_state_should_emit_buffering(track_.render_state, now_us_, kBufferingThresholdUs)) {
      track_.post_state_locked(QAVRA_MEDIA_DOWNLINK_STATE_BUFFERING);
    }
    return wait_ms;
  }

  void log_missing_vout(const Attempt& attempt) {
    // Counts steps, not pictures, and goes back to 0 at the next successful render, so each new
    // spell without a vout starts its log throttling afresh.
    const ull count = ++track_.output.no_vout_count;
    if (!LogThrottle::passes(count, kWaitingLogPeriod)) return;
    kLog.info("[render_wait] no_vout_yet count=%llu frame_pts_us=%lld source=%d ready_depth=%zu ingress_depth=%zu",
              count, ll{attempt.unit.pts_us}, attempt.source_number(), track_.ready_queue.size(),
              track_.packet_buffer.size());
  }

  uint32_t wait_for_output() {
    // Closes the current gap here, so that time spent without an output is not blamed on the
    // stream.
    downlink_video_stutter_tracker_note_suppression_boundary(track_.metrics.stutter, now_us_);
    return retry_blocked_output();
  }

  uint32_t retry_blocked_output() {
    // Set before the controllers are updated, so that they already see the output as blocked. Each
    // further blocked step moves the limit on to 50 ms after its own start.
    track_.output.blocked_until_us = now_us_ + kOutputBlockedUs;
    update_controllers();
    return keep_waiting(kRetryWaitMs);
  }

  QavraError downlink_video_ensure_vout_open(video::VoutLease& lease, const QavraVideoOutputUnit& unit) {
    // A stored open error is returned without another attempt, so a vout that failed to open is
    // not opened again at every step.
    if (lease.opened() || track_.output.open_error) return track_.output.open_error;
    // The lock is released because opening may take long. Both references stay valid: the caller
    // holds the lease, and the unit is its own copy, not the queue's.
    return unlocked(lock_, [&] { return open_vout(&track_, lease, unit.width, unit.height); });
  }

  uint32_t downlink_video_mark_open_failed(QavraError error) {
    track_.output.open_error = error;
    track_.fail_locked(error);
    return kRetryWaitMs;
  }

  uint32_t render(const Attempt& attempt, const std::shared_ptr<video::VoutLease>& lease) {
    DownlinkVideoOutputQueue::Entry entry = *track_.ready_queue.pop();
    // Covers every way out of this function. A payload that is still set was taken by nobody and
    // goes back to the vout. The lambda refers to `entry`, so it must be declared after it.
    const ScopeExit discard_unless_consumed([&] {
      if (entry.unit.payload) video::qavra_video_vout_discard_output(lease->vout, &entry.unit);
    });
    DownlinkLocalLatencySample sample{entry.trace};
    // Other threads can use the track while the vout renders. The time stamps sit right around the
    // call, so waiting to get the lock back does not count as render time.
    const QavraError error = unlocked(lock_, [&] {
      sample.render_start_us = monotonic_time_us();
      const QavraError result = video::qavra_video_vout_render_output(lease->vout, &entry.unit);
      sample.render_done_us = monotonic_time_us();
      record_render_summary(lease->vout, entry.unit.pts_us, result, sample.render_start_us, sample.render_done_us);
      return result;
    });

    // After a stop nothing more is recorded, but the payload is still dealt with by the scope exit
    // above.
    if (!track_.running()) return 0;
    // An error from a lease that has since been replaced does not fail the track. A render that
    // succeeded still counts, whichever lease is current now.
    if (error && lease != track_.output.lease) {
      downlink_video_stutter_tracker_note_suppression_boundary(track_.metrics.stutter, now_us_);
      return keep_waiting(kRetryWaitMs);
    }
    // The picture goes back to the front to keep its order and is tried again. If the queue does
    // not take it, the condition is false and the error is handled as a render failure.
    if (error == QAVRA_ERROR_VIDEO_OUTPUT_TARGET_UNAVAILABLE &&
        track_.ready_queue.push_front(entry.unit, entry.trace)) {
      return retry_blocked_output();
    }
    // Cleared before the controllers are updated below, or they would go on treating the output as
    // blocked.
    track_.output.blocked_until_us = 0;
    error ? note_render_failure(error) : note_rendered(attempt, sample);
    update_controllers();
    return 0;
  }

  void note_render_failure(QavraError error) {
    downlink_local_latency_metrics_note_unavailable(track_.metrics.latency, now_us_,
                                                    DownlinkLocalLatencyStage::kOutput);
    track_.fail_locked(error);
  }

  void note_rendered(const Attempt& attempt, const DownlinkLocalLatencySample& sample) {
    const ll pts_us = attempt.unit.pts_us;
    // Tracks that follow this one read this clock, so it moves only once the picture has really
    // been shown.
    track_.clock->advance(pts_us, attempt.arrived_us);
    ++track_.run.rendered_count;
    track_.output.no_vout_count = 0;
    downlink_video_metrics_note_render(track_.metrics, now_us_, sample);
    downlink_latency_controller_note_render_success(track_.latency_controller);
    track_.publish_pending_locked();

    // Uses the speed that the decision was made with, not a newer one.
    if (attempt.policy.speed_factor >= kCatchUpSpeed) note_fast_consume(attempt.policy.speed_factor);
    // The first picture shown disarms the fast start, whichever clock source it was timed by.
    if (std::exchange(track_.run.fast_render_armed, false)) {
      kLog.info(
          "[startup_key_frame] fast_render_done pts_us=%lld startup_pts_us=%lld elapsed_us=%llu source=%d "
          "follow_audio_pts_us=%lld follow_video_pts_us=%lld rendered=%llu",
          pts_us, ll{track_.run.startup_pts_us}, static_cast<ull>(monotonic_time_us() - track_.run.startup_ready_us),
          attempt.source_number(), attempt.audio_pts_us(), attempt.video_pts_us(), ull{track_.run.rendered_count});
    }
    if (media_trace_enabled()) {
      kLog.info(
          "[video_render] now_us=%llu frame_pts_us=%lld follow_audio_pts_us=%lld follow_video_pts_us=%lld "
          "current_video_pts_us=%lld ready_depth=%zu source=%d",
          static_cast<ull>(now_us_), pts_us, attempt.audio_pts_us(), attempt.video_pts_us(), pts_us,
          track_.ready_queue.size(), attempt.source_number());
    }
    if (downlink_render_state_on_render_success(track_.render_state, now_us_)) {
      track_.post_state_locked(QAVRA_MEDIA_DOWNLINK_STATE_RENDERING);
    }
  }

  void note_fast_consume(uint32_t speed) {
    const DownlinkPacketBufferSnapshot buffer = track_.packet_buffer.snapshot();
    // The count of fast renders is raised inside the arguments of this call, so removing the log
    // line would also stop the counting.
    kLog.info(
        "[downlink_fast_consume] event=downlink_fast_consume_complete downlink_id=%llu media_kind=video "
        "predecode_requested_max_water_mark_ms=%d predecode_current_water_mark_ms=%d "
        "predecode_overload_water_mark_ms=%d predecode_ingress_duration_ms=%lld postdecode_pending_duration_ms=%lld "
        "postdecode_overload=%d consumer_fast_mode=1 speed_factor=%u drain_count=%llu "
        "video_fast_rendered_unit_count=%llu policy_drop_count=%llu reason=video_fast_render",
        ull{track_.latency_controller.downlink_id}, buffer.requested_max_water_mark_ms, buffer.current_water_mark_ms,
        buffer.overload_water_mark_ms, ll{buffer.carried_duration_ms},
        ll{track_.ready_queue.carried_duration_us() / kUsPerMs}, track_.ready_queue.is_overloaded(), speed,
        ull{buffer.drain_count}, ull{++track_.run.fast_rendered_count}, ull{buffer.counters.policy_drop});
  }

  DownlinkVideoTrack& track_;
  std::unique_lock<std::mutex> lock_;
  int64_t now_us_ = 0;  // When the present step began.
  // Empty until the first log, so that no pts value, not even 0, is mistaken for one already
  // logged.
  std::optional<ll> fast_render_logged_pts_us_;
};

}  // namespace

// The worker is a temporary that lives until `run` returns, and the track must outlive it.
void downlink_video_render_worker_run(DownlinkVideoTrack& track) { RenderWorker(track).run(); }

}  // namespace qavra::media
