/*
 * Takes a downlink through its runs and passes packets from the submitter to the decoder. The
 * phase goes from stopped to running, run ended, finishing and back to stopped. end_run() resets
 * the shared state and wakes the workers under the track mutex; finish_stop() then joins them and
 * closes the output with the mutex released. Packets enter by push_packet_locked() and leave by
 * pop_packet_locked(), both of which keep the metrics in step with the buffer. State changes are
 * filtered for repetitions before they are posted to the observer.
 */
#include "media/downlink/track.h"

#include <algorithm>
#include <utility>

#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/thread.h"

namespace qavra::media {
namespace {

constexpr Logger kLog{"media_raw_dump"};

}  // namespace

DownlinkTrack::DownlinkTrack(const char* media_kind, size_t packet_capacity)
    : clock(std::make_shared<DownlinkClockSource>()),
      raw_dump(std::make_shared<internal::MediaRawDumpState>(media_kind)),
      packet_buffer(packet_capacity) {
  // The controller gets its id first, as the packet buffer is then given the same one.
  downlink_latency_controller_init(latency_controller, downlink_latency_next_id(), media_kind);
  packet_buffer.configure_observability(latency_controller.downlink_id, media_kind);
}

DownlinkTrack::~DownlinkTrack() {
  // Some are left only if no thread could be had to finish a stop. They have let go of the track, so they are ending.
  for (std::thread& worker : workers_) worker.detach();
}

QavraError DownlinkTrack::start() {
  std::unique_lock lock(pipeline.mutex);
  // Finishing an earlier stop may mean joining this very thread, or waiting for a thread that
  // joins it, and neither would end.
  if (!running() && phase_ != Phase::kStopped && on_own_thread_locked()) return QAVRA_ERROR_IN_USE;
  finish_stop(lock);
  // Asked only after finish_stop(), which may release the mutex and so let another thread start
  // the track first.
  if (running()) return QAVRA_ERROR_INVALID_ARGUMENT;
  if (const QavraError error = check_start_locked()) return error;

  phase_ = Phase::kRunning;
  observer_state_ = {};
  downlink_track_pipeline_prepare_start(pipeline);
  downlink_latency_controller_reset_for_start(latency_controller);
  downlink_render_state_on_start(render_state);
  packet_buffer.reset_policy_for_start(runtime_monotonic_time_ms());
  clock->reset();

  const QavraError error = exception_barrier([&] {
    begin_run_locked();
    return QAVRA_ERROR_OK;
  });
  // Some workers may already run when a later step of the beginning fails. They are told to stop
  // and joined here, so a failed start leaves the track stopped and ready for another try.
  if (error) {
    end_run(false);
    finish_stop(lock);
  }
  return error;
}

void DownlinkTrack::stop() {
  // Keeps the track alive to the end of this call, even if the other references go meanwhile.
  const auto self = shared_from_this();
  leave_clocks();

  std::unique_lock lock(pipeline.mutex);
  const bool was_running = running();
  const bool deferred = on_own_thread_locked();
  if (was_running) end_run(deferred);
  if (!deferred) finish_stop(lock);
  // Uses post_state(), as post_state_locked() says nothing once the run has ended. Without
  // deferral the output is closed by now; with it, the observer may hear of the stop before that.
  if (was_running) post_state(QAVRA_MEDIA_DOWNLINK_STATE_STOPPED, QAVRA_ERROR_OK, true);
  lock.unlock();

  // Only the call that ended the run hands over the second half. The raw dump is stopped here
  // already, so that it has ended when stop returns, even though the workers have not been joined.
  if (was_running && deferred) {
    raw_dump->stop_raw_dump();
    finish_stop_on_new_thread();
  }
  observer.flush();
}

void DownlinkTrack::release() {
  const auto self = drop_reference();
  if (!self) return;
  stop();
  clock->dismiss_followers();
}

// The stop request is set before the workers are woken, and the mutex is held throughout, so a
// worker that wakes finds the request and the cleared buffer together.
void DownlinkTrack::end_run(bool deferred) {
  phase_ = Phase::kRunEnded;
  downlink_track_pipeline_prepare_stop(pipeline);
  downlink_latency_controller_reset_for_start(latency_controller);
  downlink_render_state_on_start(render_state);
  packet_buffer.clear();
  clock->reset();
  pipeline.condition.notify_all();
  end_run_locked(deferred);
}

void DownlinkTrack::finish_stop(std::unique_lock<std::mutex>& lock) {
  // Another thread may be joining the workers with the mutex released. Once it is done the phase
  // is stopped, or running if a start came first, and nothing is left to do here.
  pipeline.condition.wait(lock, [this] { return phase_ != Phase::kFinishing; });
  if (phase_ != Phase::kRunEnded) return;
  phase_ = Phase::kFinishing;
  // The workers are taken out under the mutex but joined without it, since they need it themselves
  // to come to their end. The finishing phase keeps a start from adding new ones meanwhile.
  std::vector<std::thread> workers = std::exchange(workers_, {});
  lock.unlock();

  for (std::thread& worker : workers) worker.join();
  exception_barrier([this] {
    close_output();
    raw_dump->stop_raw_dump();
  });

  lock.lock();
  phase_ = Phase::kStopped;
  // Cleared only after the output is closed, so that a device's thread counts as the track's own
  // until then. Ids kept longer could match unrelated threads, as the system may reuse them.
  own_thread_ids_.clear();
  pipeline.condition.notify_all();
}

void DownlinkTrack::finish_stop_on_new_thread() {
  start_thread("qavra-dl-stop", [this, self = shared_from_this()] {
    std::unique_lock lock(pipeline.mutex);
    finish_stop(lock);
  }).detach();
}

void DownlinkTrack::start_worker_locked(const char* name, const Logger& log, const char* event,
                                        std::function<void()> body) {
  // Makes room before the thread exists. If push_back() had to allocate and failed, it would
  // destroy a joinable std::thread, which ends the process.
  workers_.reserve(workers_.size() + 1);
  workers_.push_back(start_thread(name, [this, self = shared_from_this(), name, log, event, run = std::move(body)] {
    const ull thread_id = qavra_thread_current_id();
    {
      const std::lock_guard lock(pipeline.mutex);
      // The id is noted before the body runs, so a stop called from within the body is recognised
      // as coming from an own thread. Taking the mutex also holds the body back until the starter
      // has released it.
      own_thread_ids_.push_back(thread_id);
    }
    log.info("[%s] start name=%s tid=%llu", event, name, thread_id);
    run();
    log.info("[%s] done name=%s tid=%llu", event, name, thread_id);
  }));
}

void DownlinkTrack::note_device_thread_locked() {
  const uint64_t thread_id = qavra_thread_current_id();
  if (std::ranges::count(own_thread_ids_, thread_id) == 0) own_thread_ids_.push_back(thread_id);
}

bool DownlinkTrack::on_own_thread_locked() const {
  return observer.entered_by_this_thread() || std::ranges::count(own_thread_ids_, qavra_thread_current_id()) != 0;
}

QavraError DownlinkTrack::set_buffer_options(const QavraOutputBufferOptions& options) {
  const std::lock_guard lock(pipeline.mutex);
  if (running()) return QAVRA_ERROR_IN_USE;
  return packet_buffer.configure_buffer_options(options) ? QAVRA_ERROR_OK : QAVRA_ERROR_INVALID_ARGUMENT;
}

QavraError DownlinkTrack::signal_end_of_stream() {
  const std::lock_guard lock(pipeline.mutex);
  if (!running()) return QAVRA_ERROR_NOT_STARTED;
  // A second signal must not undo the drain: the worker that noted it may have ended.
  if (!pipeline.drain.eos_signalled) downlink_worker_signal_eos(pipeline.drain);
  pipeline.condition.notify_all();
  return QAVRA_ERROR_OK;
}

void DownlinkTrack::fail_locked(QavraError error) {
  if (downlink_render_state_mark_failed(render_state, error)) {
    post_state_locked(QAVRA_MEDIA_DOWNLINK_STATE_FAILED, error, true);
  }
}

void DownlinkTrack::report_raw_dump_result(QavraError error) {
  // The dump has ended, which its stop returns; the media plays on, and its state says so.
  if (!error) return;
  kLog.error("[downlink_raw_dump] ended reason=frame_lost downlink_id=%llu error=%d action=play_on",
             ull{latency_controller.downlink_id}, error);
}

void DownlinkTrack::post_state_locked(QavraMediaDownlinkState state, QavraError error, bool force) {
  if (running()) post_state(state, error, force);
}

void DownlinkTrack::post_state(QavraMediaDownlinkState state, QavraError error, bool force) {
  // Done before the comparison with the last state, so that a failure without an error and one
  // with this error count as the same.
  if (state == QAVRA_MEDIA_DOWNLINK_STATE_FAILED && !error) error = QAVRA_ERROR_MEDIA_DOWNLINK_DECODE_FAILED;
  if (!downlink_observer_emit_state(observer_state_, state, error, force)) return;
  observer.post(
      [this, state, error](const CallbackSlot::Client& client) { call_on_state_changed(client, state, error); });
}

QavraError DownlinkTrack::push_packet_locked(QavraMediaEncodedPacket packet, DownlinkMetricsState& metrics,
                                             int64_t now_us) {
  // Read now, because the packet is moved into the buffer before its bytes are counted. A packet
  // that finds the buffer full doesn't count towards the input rate.
  const size_t bytes = packet.payload.size();
  packet.trace = downlink_local_latency_trace_start(metrics.latency, now_us);
  if (!packet_buffer.push(std::move(packet))) {
    downlink_latency_controller_note_queue_full(latency_controller);
    return QAVRA_ERROR_MEDIA_DOWNLINK_QUEUE_FULL;
  }
  packet_buffer.update_policy(now_us / kUsPerMs);
  downlink_rate_window_note_input(metrics.rate, now_us, bytes);
  metrics.pending_undecoded_us = packet_buffer.carried_duration_us();
  pipeline.condition.notify_all();
  return QAVRA_ERROR_OK;
}

void DownlinkTrack::update_buffer_policy_locked(uint64_t now_ms) {
  packet_buffer.update_policy(now_ms);
  // After a run the buffer is empty because end_run() cleared it, which is no underflow.
  if (running() && packet_buffer.empty()) packet_buffer.note_underflow(now_ms);
}

std::optional<QavraMediaEncodedPacket> DownlinkTrack::pop_packet_locked(DownlinkMetricsState& metrics, int64_t now_us) {
  std::optional<QavraMediaEncodedPacket> packet = packet_buffer.pop();
  if (packet) downlink_local_latency_trace_mark_decode_start(packet->trace, now_us);
  metrics.pending_undecoded_us = packet_buffer.carried_duration_us();
  return packet;
}

}  // namespace qavra::media
