// The settings of a video uplink, its start and its stop.
#include "media/uplink/video_uplink.h"

#include "foundation/error.h"
#include "foundation/thread.h"

using namespace qavra;
using namespace qavra::media;

namespace {

constexpr const Logger& kLog = kVideoUplinkLog;

QavraVideoIoConfig io_config_of(const QavraMediaUplinkVideoOptions& options) {
  return {options.width, options.height, options.fps, QAVRA_VIDEO_PIXEL_FORMAT_I420};
}

// Makes the lease before it opens the vout, so that running out of memory cannot leave an open
// vout without an owner. `out_preview` is set only on success.
QavraError open_preview(QavraVideoVout& vout, const QavraMediaUplinkVideoOptions& options,
                        std::shared_ptr<video::VoutLease>& out_preview) {
  auto preview = std::make_shared<video::VoutLease>(vout);
  const QavraVideoIoConfig config = io_config_of(options);
  if (const QavraError error = qavra_video_vout_open(&vout, &config)) return error;
  preview->note_opened();
  out_preview = std::move(preview);
  return QAVRA_ERROR_OK;
}

QavraError refuse_start(QavraError error, const char* reason) {
  kLog.error("[uplink_video_start] failed error=%d reason=%s", error, reason);
  return emit(error);
}

}  // namespace

// Settings

void QavraMediaUplinkVideo::set_vin(QavraVideoVin* vin) {
  // Also chooses the route of the next start: with a vin the uplink opens the camera and encodes
  // its pictures, without one it starts only the worker. A run under way keeps its own lease.
  const std::lock_guard lock(mutex_);
  vin_ = vin;
}

void QavraMediaUplinkVideo::set_pts_source(QavraMediaPtsTimeline* pts_source) {
  const std::lock_guard lock(mutex_);
  pts_source_ = live_handle(pts_source);
}

void QavraMediaUplinkVideo::set_options(const QavraMediaUplinkVideoOptions& options) {
  const std::lock_guard lock(mutex_);
  // Each run works on a copy made at its start, so new options leave the current run's size, rate
  // and codec chain alone.
  options_ = options;
  required_bitstream_format_ = bitstream_format_for(options.codec);
}

std::pair<uint32_t, uint32_t> QavraMediaUplinkVideo::output_size() {
  const std::lock_guard lock(mutex_);
  return output_size_;
}

// Without a run this only remembers the vout for the next start. During one it opens the new
// preview first and then replaces the former, which therefore stays in place if the open fails.
QavraError QavraMediaUplinkVideo::set_preview_vout(QavraVideoVout* vout) {
  Lock lock(mutex_);
  const auto wait_for_start = [&] { phase_changed_.wait(lock, [this] { return phase_ != Phase::kStarting; }); };
  wait_for_start();
  if (vout && vout == preview_vout_) {
    kLog.info("[uplink_video_set_preview_vout] skipped reason=already_bound uplink=%p vout=%p", this, vout);
    return QAVRA_ERROR_OK;
  }
  Preview preview;
  if (vout && running_locked()) {
    // A copy, because the run may end and be reset while the mutex is free. Its size and rate are
    // those the camera really delivers.
    const QavraMediaUplinkVideoOptions options = run_->options;
    if (const QavraError error = unlocked(lock, [&] { return open_preview(*vout, options, preview); })) {
      kLog.error("[uplink_video_set_preview_vout] failed step=preview_open uplink=%p vout=%p error=%d", this, vout,
                 error);
      return error;
    }
    // Another start may have begun during the open. It overwrites preview_ when it is through, so
    // a preview put there earlier would be lost without being ended.
    wait_for_start();
  }
  preview_vout_ = vout;
  replace_preview_locked(std::move(preview));
  if (!running_locked()) replace_preview_locked(nullptr);  // A stop may have come during the open.

  // One callback must not wait for another, which may be waiting for it.
  if (!inside_own_callback_locked()) unlocked(lock, [this] { former_previews_.finish(); });
  return QAVRA_ERROR_OK;
}

// Only ends the former preview, as the mutex is held. Finishing it can mean waiting, and is left
// to former_previews_.finish(), which is called with the mutex free.
void QavraMediaUplinkVideo::replace_preview_locked(Preview preview) {
  if (const Preview former = std::exchange(preview_, std::move(preview))) {
    former->end();
    former_previews_.add(former);
  }
}

// A thread for which this is true must not wait for the run to be closed, since the close may be
// waiting for that thread.
bool QavraMediaUplinkVideo::inside_own_callback_locked() const {
  return sink.entered_by_this_thread() || observer.entered_by_this_thread() ||
         (run_ && run_->camera && run_->camera->used_by_this_thread());
}

// Starting

QavraError QavraMediaUplinkVideo::start() {
  const auto self = shared_from_this();
  kLog.info("[uplink_video_start] start uplink=%p", this);
  Lock lock(mutex_);
  // The former run has ended but is not closed yet. settle() would wait for that close, and the
  // close perhaps for this callback.
  if (run_ && !running_locked() && inside_own_callback_locked()) return refuse_start(QAVRA_ERROR_IN_USE, "stopping");
  settle(lock);
  if (const QavraError error = check_start_locked()) return error;

  kLog.info(
      "[uplink_video_start] step=prepare route=%s vin=%p preview_vout=%p pts_source=%p codec=%d width=%u height=%u "
      "fps=%u bitrate_kbps=%u encoder_preference=%d",
      vin_ ? "raw_runtime" : "platform_encoded", vin_, preview_vout_, pts_source_.get(), options_.codec, options_.width,
      options_.height, options_.fps, options_.bitrate_kbps, options_.encoder_preference);
  const auto run = std::make_shared<Run>(*this, options_, vin_ ? std::make_shared<video::VinLease>(*vin_) : nullptr);
  QavraVideoVout* const preview_vout = preview_vout_;
  Preview preview;
  // Holds back stop(), settle() and set_preview_vout() while the mutex is free, so that none of
  // them touches a run that is half open.
  phase_ = Phase::kStarting;
  std::optional<StartFailure> failure = unlocked(lock, [&] { return open(*run, preview_vout, preview); });
  // A run that failed to open is installed too, so that whatever it did open is closed by the same
  // path as after a stop: end_run_locked(), then settle().
  phase_ = Phase::kRunning;
  run_ = run;
  preview_ = std::move(preview);
  phase_changed_.notify_all();
  // Comes last, so that the codec chain, the worker and run_ are in place before the camera is
  // asked for pictures.
  if (!failure && run->camera) failure = start_camera(lock, *run);

  // The camera's start lets go of the mutex, so a stop may have come first, and has had the last word.
  const bool overtaken = run_ != run || !running_locked();
  if (failure) {
    if (!overtaken) {
      end_run_locked();
      settle(lock);
      // A failed encoder creation clears `reported`, so the caller gets its error but the observer
      // no FAILED state. The camera's steps clear `emitted` instead, and skip the emit below.
      if (failure->reported) post_state_locked(QAVRA_MEDIA_UPLINK_STATE_FAILED, failure->error);
    }
    kLog.error("[uplink_video_start] failed step=%s error=%d", failure->step, failure->error);
    if (failure->emitted) qavra_error_emit(failure->error);
  } else if (!overtaken) {
    if (run->camera) post_output_size_locked(run->options.width, run->options.height);
    kLog.info("[uplink_video_start] done uplink=%p state=%d", this, QAVRA_MEDIA_UPLINK_STATE_RUNNING);
    post_state_locked(QAVRA_MEDIA_UPLINK_STATE_RUNNING, QAVRA_ERROR_OK);
  }
  lock.unlock();
  observer.flush();
  return failure ? failure->error : QAVRA_ERROR_OK;
}

QavraError QavraMediaUplinkVideo::check_start_locked() const {
  if (running_locked()) return refuse_start(QAVRA_ERROR_INVALID_ARGUMENT, "already_started");
  // Without a vin only the codec is required. H.264 at 1280 by 720 and 0 fps is refused with a
  // camera and accepted without one.
  if (options_.codec == 0 || (vin_ && (options_.width == 0 || options_.height == 0 || options_.fps == 0))) {
    return refuse_start(QAVRA_ERROR_NOT_CONFIGURED, "options_missing");
  }
  return QAVRA_ERROR_OK;
}

auto QavraMediaUplinkVideo::open(Run& run, QavraVideoVout* preview_vout, Preview& out_preview)
    -> std::optional<StartFailure> {
  // The camera goes first because it may change the size and rate in run.options, from which the
  // processor, encoder and preview are then set up. The worker goes last because it works with
  // them. A failure undoes nothing here; start() ends the run.
  if (!run.camera) return start_video_worker(run);
  if (const auto failure = open_camera(run)) return failure;
  if (const QavraError error = run.chain.create_processor(run.options)) return {{"processor_create", error}};
  if (const QavraError error = run.chain.create_encoder(run.options)) {
    return {{.step = "encoder_create", .error = error, .reported = false}};
  }
  if (preview_vout) {
    kLog.info("[uplink_video_start] step=preview_open preview_vout=%p width=%u height=%u fps=%u", preview_vout,
              run.options.width, run.options.height, run.options.fps);
    const QavraError error = exception_barrier([&] { return open_preview(*preview_vout, run.options, out_preview); });
    if (error) return {{"preview_open", error}};
    kLog.info("[uplink_video_start] done step=preview_open preview_vout=%p", preview_vout);
  }
  return start_video_worker(run);
}

auto QavraMediaUplinkVideo::open_camera(Run& run) -> std::optional<StartFailure> {
  QavraVideoVin* const vin = run.camera->vin;
  const QavraVideoIoConfig requested = io_config_of(run.options);
  kLog.info("[uplink_video_start] step=vin_open vin=%p width=%u height=%u fps=%u", vin, requested.width,
            requested.height, requested.fps);
  if (const QavraError error = qavra_video_vin_open(vin, &requested, qavra_media_uplink_video_on_vin_frame, &run)) {
    return {{.step = "vin_open", .error = error, .emitted = false}};
  }
  // Noted at once, so that when a later step fails the lease already knows that the device is
  // open.
  run.camera->note_opened();

  QavraVideoIoConfig actual{};
  const QavraError error = qavra_video_vin_get_actual_config(vin, &actual);
  // A config with a zero in it counts as a failure even if the call succeeded, while an error of
  // the device's own is passed on as it is.
  if (error || actual.width == 0 || actual.height == 0 || actual.fps == 0) {
    return {{.step = "vin_actual_config", .error = error ? error : QAVRA_ERROR_INVALID_ARGUMENT, .emitted = false}};
  }
  // If 1920 by 1080 was requested and the camera opened at 1280 by 720, what follows is set up for
  // 1280 by 720 and needs no scaling to the requested size.
  run.options.width = actual.width;
  run.options.height = actual.height;
  run.options.fps = actual.fps;
  kLog.info(
      "[uplink_video_start] done step=vin_open actual_width=%u actual_height=%u actual_fps=%u requested_width=%u "
      "requested_height=%u requested_fps=%u",
      actual.width, actual.height, actual.fps, requested.width, requested.height, requested.fps);
  return std::nullopt;
}

auto QavraMediaUplinkVideo::start_video_worker(Run& run) -> std::optional<StartFailure> {
  static constexpr char kName[] = "qavra-ul-vwork";
  kLog.info("[uplink_video_start] step=worker_start");
  const QavraError error = exception_barrier([&] {
    // The queue must exist before the thread that reads from it.
    run.queue.emplace(!run.camera, run.options);
    // The thread shares in the uplink but has only a reference to the run, so close() must join it
    // before settle() resets run_.
    run.worker = start_thread(kName, [this, self = shared_from_this(), &run] {
      const ull thread_id = qavra_thread_current_id();
      kLog.info("[uplink_video_worker_thread] start name=%s tid=%llu", kName, thread_id);
      run_uplink_video_worker(run);
      kLog.info("[uplink_video_worker_thread] done name=%s tid=%llu", kName, thread_id);
    });
    return QAVRA_ERROR_OK;
  });
  if (error) return {{"worker_start", error}};
  kLog.info("[uplink_video_start] done step=worker_start");
  return std::nullopt;
}

auto QavraMediaUplinkVideo::start_camera(Lock& lock, const Run& run) -> std::optional<StartFailure> {
  // Marks this thread as using the camera. Should the device call back during its start and the
  // callback stop the uplink, that stop knows not to wait for the camera.
  const auto use = run.camera->use();
  kLog.info("[uplink_video_start] step=vin_start vin=%p", run.camera->vin);
  if (const QavraError error = unlocked(lock, [&] { return qavra_video_vin_start(run.camera->vin); })) {
    return {{.step = "vin_start", .error = error, .emitted = false}};
  }
  kLog.info("[uplink_video_start] done step=vin_start vin=%p", run.camera->vin);
  return std::nullopt;
}

// Stopping

void QavraMediaUplinkVideo::stop() {
  const auto self = shared_from_this();
  kLog.info("[uplink_video_stop] start uplink=%p", this);
  Lock lock(mutex_);
  phase_changed_.wait(lock, [this] { return phase_ != Phase::kStarting; });
  const bool was_running = running_locked();
  // Asked before settle(), which resets run_ and with it the camera lease that this looks at.
  const bool deferred = inside_own_callback_locked();
  was_running ? begin_stop_locked() : kLog.info("[uplink_video_stop] skipped reason=not_running");
  // An ordinary stop closes the run here, or waits for the thread that is doing so. From a
  // callback that wait might never end, so the thread started below does it.
  if (!deferred) settle(lock);
  if (was_running) {
    kLog.info("[uplink_video_stop] done uplink=%p state=%d", this, QAVRA_MEDIA_UPLINK_STATE_STOPPED);
    post_state_locked(QAVRA_MEDIA_UPLINK_STATE_STOPPED, QAVRA_ERROR_OK);
  }
  lock.unlock();

  if (deferred) {
    // Of two callbacks that stop at once, only the first waits for the other.
    if (!was_running) return;
    // Nobody joins this thread, so its copy of `self` keeps the uplink in being until the close is
    // done.
    start_thread("qavra-ul-stop", [this, self] {
      Lock own_lock(mutex_);
      settle(own_lock);
    }).detach();
    sink.flush();
  }
  observer.flush();
}

void QavraMediaUplinkVideo::begin_stop_locked() {
  run_->stopped = true;
  // Kept for the log in close(), because end_run_locked() empties preview_.
  if (preview_) run_->last_preview = preview_->vout;
  if (run_->camera) kLog.info("[uplink_video_stop] step=vin_stop vin=%p", run_->camera->vin);
  end_run_locked();
}

// Tells the camera, worker and preview to end but waits for none of them, so it can run under the
// mutex. The queue is missing if the open failed before the worker's step.
void QavraMediaUplinkVideo::end_run_locked() {
  phase_ = Phase::kRunEnded;
  if (run_->camera) run_->camera->end();
  if (run_->queue) run_->queue->request_video_worker_stop();
  replace_preview_locked(nullptr);
}

// Lets one thread do the closing: the first to find kRunEnded moves on to kFinishing, and others
// wait until it is through. A run that is still running is left alone.
void QavraMediaUplinkVideo::settle(Lock& lock) {
  phase_changed_.wait(lock, [this] { return phase_ != Phase::kStarting && phase_ != Phase::kFinishing; });
  if (phase_ != Phase::kRunEnded) return;
  phase_ = Phase::kFinishing;
  // The reference holds while the mutex is free, since start() settles before it replaces run_.
  // The barrier matters as well: a throw that got past it would leave the phase at kFinishing and
  // the waiting threads stuck.
  unlocked(lock, [this, &run = *run_] { exception_barrier([&] { close(run); }); });
  phase_ = Phase::kStopped;
  run_.reset();
  phase_changed_.notify_all();
}

// The order follows the pictures: first the camera, so that no more come in, then the worker that
// handles them, then the previews, and last the codec chain, which nothing uses once the worker
// has been joined.
void QavraMediaUplinkVideo::close(Run& run) {
  if (run.camera) {
    if (run.stopped) kLog.info("[uplink_video_stop] step=vin_close vin=%p", run.camera->vin);
    run.camera->finish();
  }
  // Not joinable if the start failed before the worker was running.
  if (run.worker.joinable()) run.worker.join();
  if (run.last_preview) kLog.info("[uplink_video_stop] step=preview_close preview_vout=%p", run.last_preview);
  former_previews_.finish();
  if (run.stopped) {
    kLog.info("[uplink_video_stop] step=codec_chain_destroy encoder=%p processor=%p", run.chain.encoder(),
              run.chain.processor());
  }
  run.chain.destroy();
}
