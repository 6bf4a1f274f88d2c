/*
 * Keeps the state that an application sees of an output, and leaves the pipeline to derived
 * classes. Reports from the downlink enter at on_downlink_state, which counts failures and picks a
 * state; update_state stores it and tells the observer if anything changed. The fields change
 * under the mutex, but the observer is called after its release, so a callback that enters a
 * locking method does not deadlock.
 */
#include "facade/media/output.h"

#include "facade/media/bindings.h"

namespace qavra::facade {
namespace {

/// A downlink may fail this often before the output counts as failed.
constexpr int kToleratedFailures = 2;

// NO_BUFFER must come without a maximum. AUTOMATIC may have one of at least 1 ms, so has_max with
// max_ms 0 is refused; without has_max, max_ms is not looked at. Other strategies are invalid.
bool is_valid_output_buffer_options(const QavraOutputBufferOptions* options) {
  if (!options) return false;
  if (options->strategy == QAVRA_OUTPUT_BUFFER_STRATEGY_NO_BUFFER) return !options->has_max;
  return options->strategy == QAVRA_OUTPUT_BUFFER_STRATEGY_AUTOMATIC && (!options->has_max || options->max_ms >= 1);
}

// An accepted connection with id 7 and no remote id gives "accepted-conn-7-3" for stream 3. If the
// connection is destroyed, `out` stays as it was.
QavraError build_conn_stream_dump_prefix(const ConnRef& conn, uint8_t stream_id, std::string& out) {
  const LockedConn locked(conn);
  if (!locked) {
    kLog.warn("[build_conn_stream_dump_prefix] failed reason=conn_destroyed conn=%p stream_id=%u", conn.get(),
              stream_id);
    return QAVRA_ERROR_ALREADY_DESTROYED;
  }
  out = conn->cached.remote_id.empty() ? "accepted-conn-" + std::to_string(conn->id) : conn->cached.remote_id;
  out += '-' + std::to_string(stream_id);
  return QAVRA_ERROR_OK;
}

}  // namespace

void Output::bind_locked(ConnRef to, uint8_t stream_id) {
  conn = std::move(to);
  stream = stream_id;
  reset_state_locked();
}

// The observer hears of the fresh state before the downlink is started. A failed start is only
// logged, and the binding stays.
void Output::warm_up(const ConnRef& to) {
  notify_output_state();
  if (const QavraError error = ensure_downlink_started()) {
    kLog.warn("[%s_attach] downlink_warmup_failed output=%p conn=%p error=%d", name, this, to.get(), error);
  }
}

// The downlink stops before the reset, so a report that comes in while it stops is wiped out and
// does not remain as the state of an unbound output.
void Output::finish_unbinding() {
  stop_downlink();
  std::unique_lock lock(mutex);
  reset_state_locked();
  lock.unlock();
  notify_output_state();
}

QavraError Output::set_buffer_options(const QavraOutputBufferOptions* options) {
  if (!is_valid_output_buffer_options(options)) return QAVRA_ERROR_INVALID_ARGUMENT;
  const std::lock_guard lock(mutex);
  if (is_in_use_locked()) return QAVRA_ERROR_IN_USE;
  buffer_options_ = *options;
  if (medium == Medium::kVideo) {
    kLog.info("[video_output_set_buffer_options] done output=%p strategy=%d has_max=%d", this, options->strategy,
              options->has_max);
  }
  return QAVRA_ERROR_OK;
}

// Detaching comes first, while the observer can still be told of what it brings; then the
// callbacks close.
void Output::shut_down() {
  detach_output(name, this);
  callbacks_.close();
}

void Output::reset_state_locked() {
  state_ = QAVRA_OUTPUT_STATE_IDLE;
  last_error_ = QAVRA_ERROR_OK;
  failure_count_ = 0;
}

// Tells the observer even if nothing has changed, unlike update_state, because a new binding or
// its end is news in itself.
void Output::notify_output_state() {
  std::unique_lock lock(mutex);
  const QavraAudioOutputState state = state_;
  const QavraError error = last_error_;
  lock.unlock();
  kLog.info("[%s_state_notify] phase=dispatch output=%p state=%d error=%d has_observer=%d", name, this, state, error,
            has_state_observer());
  call_observer(state, error);
}

// A stop changes nothing here, since finish_unbinding sets the idle state itself. Buffering leaves
// the failure count alone, so failures with only buffering between them still add up. Whatever is
// neither of these nor rendering counts as a failure.
void Output::on_downlink_state(QavraMediaDownlinkState state, QavraError error) {
  if (state == QAVRA_MEDIA_DOWNLINK_STATE_STOPPED) return;
  if (state == QAVRA_MEDIA_DOWNLINK_STATE_BUFFERING) return update_state(QAVRA_OUTPUT_STATE_BUFFERING, QAVRA_ERROR_OK);

  const bool rendering = state == QAVRA_MEDIA_DOWNLINK_STATE_RENDERING;
  // A failure needs a code, because call_observer reports no error for 0.
  if (!rendering && !error) {
    error = QAVRA_ERROR_MEDIA_DOWNLINK_DECODE_FAILED;
    kLog.warn("[%s_downlink_state_changed] missing_error_code output=%p mapped_error=%d", medium_name(), this, error);
  }
  const bool strict = !rendering && is_strict_failure(error);
  std::unique_lock lock(mutex);
  // With two failures tolerated, the first and second show as BUFFERING along with their error,
  // and the third, 3 > 2, as FAILED. Rendering sets the count back to 0. A strict failure fails at
  // once; it also clears the count for video, but adds to it for audio.
  failure_count_ = rendering || (strict && medium == Medium::kVideo) ? 0 : failure_count_ + 1;
  const bool failed = strict || failure_count_ > kToleratedFailures;
  lock.unlock();

  if (rendering) return update_state(QAVRA_OUTPUT_STATE_RENDERING, QAVRA_ERROR_OK);
  update_state(failed ? QAVRA_OUTPUT_STATE_FAILED : QAVRA_OUTPUT_STATE_BUFFERING, error);
}

// The same state with another error counts as a change and is reported. The throttles are shared
// by all outputs of a medium.
void Output::update_state(QavraAudioOutputState state, QavraError error) {
  std::unique_lock lock(mutex);
  const QavraAudioOutputState previous_state = std::exchange(state_, state);
  const QavraError previous_error = std::exchange(last_error_, error);
  lock.unlock();

  if (state == previous_state && error == previous_error) {
    static LogThrottle throttles[2];
    if (const auto count = throttles[static_cast<int>(medium)].tick()) {
      kLog.info("[%s_state_update] skipped reason=no_change count=%llu output=%p state=%d error=%d", name, *count, this,
                state, error);
    }
    return;
  }
  kLog.info("[%s_state_update] done output=%p prev_state=%d prev_error=%d new_state=%d new_error=%d", name, this,
            previous_state, previous_error, state, error);
  call_observer(state, error);
}

void Output::call_observer(QavraAudioOutputState state, QavraError error) {
  call_on_state(state);
  if (error) call_on_error(error, nullptr);
}

// Copies the binding and releases the output's mutex before the connection is locked, so the two
// locks are not nested here. Stream 0 counts as not bound.
QavraError Output::build_dump_prefix(std::string& out) {
  std::unique_lock lock(mutex);
  const ConnRef bound = conn;
  const uint8_t stream_id = stream;
  lock.unlock();
  if (bound && stream_id != 0) return build_conn_stream_dump_prefix(bound, stream_id, out);
  kLog.warn("[build_%s_dump_prefix] failed reason=output_not_bound output=%p conn=%p stream_id=%u", name, this,
            bound.get(), stream_id);
  return QAVRA_ERROR_NOT_BOUND;
}

// `bound` only chooses the reason in the log; the error is the same either way.
QavraError Output::refuse_dump(const char* action, bool bound) const {
  kLog.warn("[%s_%s_raw_dump] failed reason=%s output=%p", name, action,
            bound ? "downlink_missing" : "bound_conn_missing", this);
  return QAVRA_ERROR_NOT_BOUND;
}

OutputRef Output::partner_of(const ConnRef& conn, uint8_t stream_id, Medium medium) {
  const LockedConn locked(conn);
  return locked ? conn->bindings.of(medium).lookup(stream_id) : nullptr;
}

// The caller must have made sure that options are set, since the optional is dereferenced without
// a test.
void Output::log_buffer_options(const void* downlink) const {
  const bool automatic = buffer_options_->strategy == QAVRA_OUTPUT_BUFFER_STRATEGY_AUTOMATIC;
  kLog.info("[%s_buffer_options_apply] output=%p strategy=%s has_max=%d max_ms=%d stage=before_start downlink=%p", name,
            this, automatic ? "AUTOMATIC" : "NO_BUFFER", buffer_options_->has_max, buffer_options_->max_ms, downlink);
}

}  // namespace qavra::facade
