/*
 * Runs one audio capture at a time: it opens the device and a processor, then processes, encodes
 * and stamps what arrives and hands the frames to the sink. A start builds a Run without the mutex
 * and installs it in run_ afterwards; the device's blocks then go through on_ain_frame, capture
 * and send. Both capture and send compare their Run with run_, so blocks that arrive after a stop
 * has moved run_ out are dropped. State changes are queued under the mutex and delivered to the
 * observer once it has been released.
 */
#include "media/uplink/audio_uplink.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "audio/device/deferred_close.h"
#include "audio/processor/echo_reference.h"
#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/error.h"
#include "foundation/exception_barrier.h"
#include "media/level_trace.h"
#include "media/uplink/audio_block_encoder.h"

using namespace qavra;
using namespace qavra::media;

namespace {

constexpr const Logger& kLog = kAudioUplinkLog;

using Processor = Owned<QavraAudioProcessor, qavra_audio_processor_destroy>;

constinit LevelTrace input_trace{kLog, "uplink_audio_input_stats"};
constinit LevelTrace processed_trace{kLog, "uplink_audio_processed_stats"};

// Needs at least one byte, since minmax takes no empty range and the mean divides by the size;
// capture() sends only frames that have one. The field non_d5 counts the bytes other than 0xD5:
// 160 bytes of which 150 are 0xD5 log 10.
void trace_audio_encoded_stats(const QavraAudioEncodedFrame& frame) {
  constexpr uint8_t kAlawSilence = 0xD5;
  const std::span bytes(frame.data, frame.size);
  const auto [min, max] = std::ranges::minmax(bytes);
  kLog.info("[uplink_audio_encoded_stats] pts_us=%lld bytes=%zu min=0x%02x max=0x%02x non_d5=%zu mean=%llu",
            ll{frame.pts_us}, bytes.size(), min, max, bytes.size() - std::ranges::count(bytes, kAlawSilence),
            std::accumulate(bytes.begin(), bytes.end(), ull{0}) / bytes.size());
}

QavraError refuse_start(QavraError error, const char* reason) {
  kLog.error("[uplink_audio_start] failed error=%d reason=%s", error, reason);
  return emit(error);
}

QavraError create_processor(const QavraMediaUplinkAudioOptions& options, Processor& processor) {
  const QavraAudioProcessorConfig config{.sample_rate = options.format.sample_rate_hz,
                                         .aec_mode = static_cast<int32_t>(options.aec_mode),
                                         .ans_level = static_cast<int32_t>(options.ans_level),
                                         .agc_level = static_cast<int32_t>(options.agc_level)};
  kLog.info("[uplink_audio_start] step=processor_create sample_rate=%u aec=%d agc=%d ans=%d", config.sample_rate,
            config.aec_mode, config.agc_level, config.ans_level);
  QavraAudioProcessor* created = nullptr;
  if (const QavraError error = qavra_audio_processor_create(&config, &created)) {
    kLog.error("[uplink_audio_start] failed step=processor_create error=%d", error);
    return emit(error);
  }
  // Owned before the next step, so that a processor that cannot be made active is still destroyed
  // with the run.
  processor.reset(created);
  kLog.info("[uplink_audio_start] done step=processor_create processor=%p", created);
  if (config.aec_mode && qavra_audio_processor_internal_set_active(created) != audio::kReferenceOk) {
    return QAVRA_ERROR_AUDIO_PROCESSING_CONFIGURATION_FAILED;
  }
  return QAVRA_ERROR_OK;
}

}  // namespace

/// What lasts from a start until the device is closed. It is the device's user data, so a callback that outlives its
/// stop cannot be taken for one of the next run.
struct QavraMediaUplinkAudio::Run {
  // Makes a cycle with the uplink's run_ while running, so the uplink cannot vanish under a
  // callback. The cycle lasts until stop() moves run_ out.
  std::shared_ptr<QavraMediaUplinkAudio> uplink;
  QavraAudioAin* ain = nullptr;
  std::shared_ptr<QavraAudioAin> record;  // Kept, should the application destroy the device during the run.
  Processor processor;

  // The capture thread's.
  std::vector<int16_t> processed;
  // Begins anew with each run, so that samples gathered for AAC in one run do not end up in the
  // next.
  AudioBlockEncoder encoder;
};

// A run under way keeps the device it was started with, because start() copies the pointer. The
// new one counts from the next start.
void QavraMediaUplinkAudio::set_ain(QavraAudioAin* ain) {
  const std::lock_guard lock(mutex_);
  ain_ = ain;
}

void QavraMediaUplinkAudio::set_pts_source(QavraMediaPtsTimeline* pts_source) {
  const std::lock_guard lock(mutex_);
  // Counts from the next frame, even during a run, since send() reads it under the same mutex.
  // While it is empty, send() uses own_timeline_.
  pts_source_ = live_handle(pts_source);
}

// During a run a new codec counts from the next block, because capture() copies the options each
// time. The device's format and the processor's settings stay as the start made them.
void QavraMediaUplinkAudio::set_options(const QavraMediaUplinkAudioOptions& options) {
  const std::lock_guard lock(mutex_);
  options_ = options;
  if (options_.codec == 0) options_.codec = QAVRA_MEDIA_CODEC_G711A;
}

QavraError QavraMediaUplinkAudio::start() {
  kLog.info("[uplink_audio_start] start uplink=%p", this);
  const auto self = std::static_pointer_cast<QavraMediaUplinkAudio>(shared_from_this());
  auto run = std::make_shared<Run>(Run{.uplink = self});

  std::unique_lock lock(mutex_);
  // With no run, a sink callback is the tail of a stopped one, whose close may be waiting for this
  // very thread. An observer callback is refused only during a transition, which may likewise be
  // waiting for it.
  if (!run_ && (sink.entered_by_this_thread() || (in_transition_ && inside_own_callback()))) {
    return refuse_start(QAVRA_ERROR_IN_USE, "in_callback");
  }
  settled_.wait(lock, [this] { return !in_transition_; });
  if (run_) return refuse_start(QAVRA_ERROR_INVALID_ARGUMENT, "already_started");
  if (!ain_) return refuse_start(QAVRA_ERROR_NOT_BOUND, "ain_missing");
  in_transition_ = true;
  run->ain = ain_;
  run->record = live_handle(ain_);
  const QavraMediaUplinkAudioOptions options = options_;
  // Goes no further than the log line in open(), so it needs no share in the timeline.
  const QavraMediaPtsTimeline* const pts_source = pts_source_.get();
  lock.unlock();

  const QavraError error = exception_barrier([&] { return open(*run, options, pts_source); });
  if (error) {
    // Lets go of the processor while the mutex is free, and leaves null to be moved into run_
    // below.
    run.reset();
  } else {
    kLog.info("[uplink_audio_start] done uplink=%p state=%d", this, QAVRA_MEDIA_UPLINK_STATE_RUNNING);
  }
  lock.lock();
  run_ = std::move(run);
  // Under the same lock as run_, so that the first block accepted from the new device is not
  // compared with the times of the former one.
  capture_clock_.restart();
  end_transition_locked(error ? QAVRA_MEDIA_UPLINK_STATE_FAILED : QAVRA_MEDIA_UPLINK_STATE_RUNNING, error);
  lock.unlock();
  observer.deliver();
  return error;
}

QavraError QavraMediaUplinkAudio::open(Run& run, const QavraMediaUplinkAudioOptions& options,
                                       const QavraMediaPtsTimeline* pts_source) {
  const QavraAudioFormat& format = options.format;
  const QavraAudioIoConfig config{format.sample_rate_hz, format.channels, format.bits_per_sample,
                                  qavra_audio_block_samples_for_format(&format)};
  kLog.info(
      "[uplink_audio_start] step=prepare ain=%p pts_source=%p sample_rate=%u channels=%u samples_per_buffer=%u sink=%p",
      run.ain, pts_source, config.sample_rate_hz, config.channels, config.samples_per_buffer, sink.record());
  if (const QavraError error = create_processor(options, run.processor)) return error;
  return open_ain(run, config);
}

QavraError QavraMediaUplinkAudio::open_ain(Run& run, const QavraAudioIoConfig& config) {
  kLog.info("[uplink_audio_start] step=ain_open ain=%p", run.ain);
  // The device gets the bare address of the run, which must therefore outlive the close. That is
  // why stop() resets its share only after close(), and hands run_ to a deferred close.
  if (const QavraError error = qavra_audio_ain_open(run.ain, &config, on_ain_frame, &run)) {
    kLog.error("[uplink_audio_start] failed step=ain_open error=%d", error);
    return error;
  }
  kLog.info("[uplink_audio_start] done step=ain_open");
  return QAVRA_ERROR_OK;
}

void QavraMediaUplinkAudio::stop() {
  kLog.info("[uplink_audio_stop] start uplink=%p", this);
  const auto self = shared_from_this();
  // A callback may be on the capture thread, which every close waits for.
  const bool deferred = inside_own_callback();

  std::unique_lock lock(mutex_);
  // run_ is empty throughout a transition, so a stop from a callback that does not wait here takes
  // the branch for not running.
  if (!deferred) settled_.wait(lock, [this] { return !in_transition_; });
  if (run_) {
    if (deferred) audio::close_deferred(*run_->ain, run_);
    std::shared_ptr<Run> run = std::move(run_);
    in_transition_ = true;
    lock.unlock();
    close(*run, deferred);
    run.reset();
    kLog.info("[uplink_audio_stop] done uplink=%p state=%d", this, QAVRA_MEDIA_UPLINK_STATE_STOPPED);
    lock.lock();
    end_transition_locked(QAVRA_MEDIA_UPLINK_STATE_STOPPED, QAVRA_ERROR_OK);
  } else {
    kLog.info("[uplink_audio_stop] skipped reason=not_running");
  }
  lock.unlock();

  // An observer on another thread may be waiting for the sink, so the sink does not wait for it.
  if (sink.entered_by_this_thread() && !observer.entered_by_this_thread()) return observer.deliver();
  // send() checks the run after it has got its turn in the slot. Outside a callback, this wait
  // therefore ends with no frame of the stopped run still on its way to the sink.
  sink.flush();
  observer.flush();
}

void QavraMediaUplinkAudio::close(Run& run, bool deferred) {
  kLog.info("[uplink_audio_stop] step=ain_close ain=%p", run.ain);
  if (!deferred) qavra_audio_ain_close(run.ain);
  kLog.info("[uplink_audio_stop] step=processor_destroy processor=%p", run.processor.get());
  // The processor goes with the run, but the next uplink may want to cancel echo before a deferred close is done.
  qavra_audio_processor_internal_clear_active(run.processor.get());
}

// Posts the state under the lock that ends the transition, so that states are queued in the order
// in which transitions end. The caller delivers them after unlocking.
void QavraMediaUplinkAudio::end_transition_locked(QavraMediaUplinkState state, QavraError error) {
  in_transition_ = false;
  settled_.notify_all();
  post_state_locked(state, error);
}

void QavraMediaUplinkAudio::post_state_locked(QavraMediaUplinkState state, QavraError error) {
  observer.post([this, state, error](const CallbackSlot::Client& client) {
    client.as<QavraMediaUplinkAudioObserver>().on_state_changed(this, state, error, client.user_data);
  });
}

// The device's thread enters here. The barrier keeps an exception out of the device's code, and
// its result is dropped because the device expects none.
void QavraMediaUplinkAudio::on_ain_frame(QavraAudioAin*, const QavraAudioPcmFrame* frame, void* user_data) {
  if (!qavra_audio_is_valid_pcm_frame(frame) || !user_data) return;
  Run& run = *static_cast<Run*>(user_data);
  exception_barrier([&] { run.uplink->capture(run, *frame); });
}

// Takes the block by value because it rewrites the time and the data pointer.
void QavraMediaUplinkAudio::capture(Run& run, QavraAudioPcmFrame block) {
  std::unique_lock lock(mutex_);
  // Compares identity, not mere presence: after a stop and a quick start, a late block of the old
  // device would find run_ set, but to another run.
  if (run_.get() != &run) return;
  const QavraMediaUplinkAudioOptions options = options_;
  const int64_t duration_us = audio::duration_us(block.format, audio::samples_of(block).size());
  // Comes before the check for a sink, so that the clock also counts blocks nobody receives. If a
  // device stamps 0 on 20 ms blocks and the first arrives at 1000000, it gets 980000 and the
  // second 1000000.
  block.pts_us = capture_clock_.time_of_block(block.pts_us, duration_us, monotonic_time_us());
  lock.unlock();
  if (!sink.is_set()) return;

  input_trace.note(block);
  if (wants_processing(options)) {
    run.processed.resize(audio::samples_of(block).size());
    QavraAudioPcmFrame processed = audio::make_pcm_frame(block.format, run.processed);
    if (const QavraError error = qavra_audio_processor_process(run.processor.get(), &block, &processed)) {
      return report_failure(run, error);
    }
    block.data = processed.data;
  }
  if (media_trace_enabled()) processed_trace.note(block);

  AudioBlockEncoder::Output encoded;
  if (const QavraError error = run.encoder.encode(options.codec, block, encoded)) return report_failure(run, error);
  if (encoded.frame.size != 0) send(run, encoded.frame, encoded.lead_in);
}

void QavraMediaUplinkAudio::send(const Run& run, QavraAudioEncodedFrame frame, bool lead_in) {
  // The run is checked once the turn is ours: a stop that comes later waits for this call.
  sink.call_now([&](const CallbackSlot::Client& client) {
    std::unique_lock lock(mutex_);
    if (run_.get() != &run) return;
    // The first frame on a timeline sets the origin and gets 0; with an origin of 1000000, a frame
    // timed 1020000 gets 20000. A lead-in frame can precede the origin of a shared timeline and so
    // turn negative.
    frame.pts_us =
        qavra_media_uplink_pts_timeline_stamp(pts_source_ ? pts_source_.get() : &own_timeline_, frame.pts_us);
    // The client runs without the mutex, so that it may call the uplink's setters or stop it from
    // there.
    lock.unlock();
    if (lead_in && frame.pts_us < 0) return;  // It holds nothing that was captured, and is not worth a negative time.
    if (media_trace_enabled()) trace_audio_encoded_stats(frame);
    client.as<QavraMediaUplinkAudioSink>().on_encoded_frame(this, &frame, client.user_data);
  });
}

// Leaves run_ in place: the next block is tried as usual, and the uplink still needs a stop after
// it has reported FAILED.
void QavraMediaUplinkAudio::report_failure(const Run& run, QavraError error) {
  {
    const std::lock_guard lock(mutex_);
    if (run_.get() != &run) return;
    post_state_locked(QAVRA_MEDIA_UPLINK_STATE_FAILED, error);
  }
  observer.deliver();
}
