/// The speaker: a playout device on an audio queue. All that it plays is also the echo canceller's reference.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "audio/apple/queue_device.h"
#include "audio/processor/echo_reference.h"
#include "foundation/exception_barrier.h"
#include "foundation/logger.h"
#include "foundation/ownership.h"

using namespace qavra;
using namespace qavra::audio;

namespace {

constexpr Logger kLog{"audio_apple_aout"};
constexpr OpenSteps kOpen{kLog, "apple_aout_open"};

// With three attempts there are two waits between them, so a start that keeps failing adds 20 ms
// of sleep to the open.
constexpr int kStartAttempts = 3;
constexpr std::chrono::milliseconds kStartRetryDelay{10};

// Adds the volume to the shared queue state. The volume is kept apart from the queue, so it can be
// set while the device is closed and carries over from one open to the next.
struct PlayoutState : QueueDevice<QavraAudioAout> {
  using QueueDevice::QueueDevice;

  /// Empty until the buffers are primed, so that nothing starts the queue under an open's feet.
  std::shared_ptr<AudioQueue> primed_queue() const { return is_open() ? queue() : nullptr; }

  // Between 0.0 and 1.0, since set_aout_volume caps the percentage at kFullVolume.
  double gain() const { return static_cast<double>(volume_percent) / kFullVolume; }

  // Atomic because a volume change takes neither the lifecycle lock nor the device mutex for it,
  // and may run while an open reads it.
  std::atomic<uint32_t> volume_percent = kFullVolume;
};

// Fills one buffer from the application's callback and passes the result to the echo canceller.
// Both callers hold a pin on state.callbacks, since application code runs in here.
void render(QavraAudioAout& aout, const PlayoutState& state, AudioQueue::Buffer buffer) {
  // The callback gets a copy, which it may rewrite to describe a partial fill. What is played is the whole buffer.
  const QavraAudioPcmFrame played = state.frame_of(buffer);
  QavraAudioPcmFrame to_fill = played;
  const size_t size = rendered_bytes(aout.render(&aout, &to_fill, aout.user_data), buffer.size());
  // What the callback did not fill still holds old sound and must become silence. If 400 bytes of
  // a 640-byte buffer are rendered, the last 240 are set to zero. This precedes the push below, so
  // the echo reference matches what the speaker plays.
  std::ranges::fill(buffer.subspan(size), std::byte{0});
  qavra_audio_processor_internal_push_active_render_frame(&played);
}

// Refills a buffer that the queue has finished with and queues it again, which keeps the playout
// going. After a close has begun, the buffer is not queued again and the rotation runs dry.
void on_buffer_played(QavraAudioAout& aout, PlayoutState& state, AudioQueue& queue, AudioQueue::Buffer buffer) {
  const auto pin = state.callbacks.enter();
  if (!pin) return kLog.warn("[apple_aout_callback] skipped reason=shutdown_callbacks aout=%p", &aout);
  if (!state.is_open()) return;
  render(aout, state, buffer);
  queue.enqueue(buffer);
}

bool prime_buffers(QavraAudioAout& aout, PlayoutState& state, AudioQueue& queue) {
  // Priming runs the application's callback on the opening thread. The pin marks that thread as
  // inside the callback, so a close from there gets QAVRA_ERROR_IN_USE. Without it, the recursive
  // lifecycle lock would let that close through, and it would dispose of the queue being primed.
  const auto pin = state.callbacks.enter();
  for (size_t index = 0; index < platform::kAudioBufferCount; ++index) {
    AudioQueue::Buffer buffer;
    if (!kOpen.succeeded("allocate_buffer", index, queue.allocate_buffer(buffer))) return false;
    // Unlike capture, playout must have sound in its buffers before they are queued, so the first
    // callbacks come before the queue starts.
    render(aout, state, buffer);
    if (!kOpen.succeeded("enqueue_prime", index, queue.enqueue(buffer))) return false;
  }
  return true;
}

// Gives the first success or, after the last attempt, the status of that attempt, which the caller
// logs as the failure of the open.
AudioStatus start_with_retries(AudioQueue& queue) {
  for (int attempt = 1;; ++attempt) {
    const AudioStatus status = queue.start();
    if (status == kAudioOk) return status;
    kLog.warn("[apple_aout_open] retry reason=audio_queue_start attempt=%d status=%d", attempt, status);
    if (attempt == kStartAttempts) return status;
    std::this_thread::sleep_for(kStartRetryDelay);
  }
}

bool start_playout(QavraAudioAout& aout, PlayoutState& state) {
  const auto on_buffer = std::bind_front(on_buffer_played, std::ref(aout), std::ref(state));
  if (!kOpen.succeeded("audio_queue_new_output", state.create_queue(platform::AudioDirection::kPlayout, on_buffer))) {
    return false;
  }
  // The reference stays valid after the temporary pointer is gone, because the state holds its
  // own. Only a close resets that one, and the open's lifecycle lock keeps other threads' closes
  // out.
  AudioQueue& queue = *state.queue();
  // Applied before anything plays, so that the first buffer is already heard at the stored volume.
  if (!kOpen.succeeded("set_volume_during_open", queue.set_volume(state.gain()))) return false;
  if (!prime_buffers(aout, state, queue)) return false;
  // From here on pause and flush can reach the queue, and played buffers are refilled. It must
  // precede the start, as a buffer that came back while the device counted as closed would not be
  // queued again.
  state.set_open(true);
  return kOpen.succeeded("audio_queue_start", start_with_retries(queue));
}

QavraError open_aout(QavraAudioAout* aout, const QavraAudioIoConfig* config, QavraAudioAoutRenderCallback callback,
                     void* user_data) {
  kLog.info("[apple_aout_open] start aout=%p render=%p user_data=%p", aout, reinterpret_cast<void*>(callback),
            user_data);
  if (config) {
    kLog.info("[apple_aout_open] input sample_rate_hz=%u channels=%u samples_per_buffer=%u", config->sample_rate_hz,
              config->channels, config->samples_per_buffer);
  }
  auto* const state = state_of<PlayoutState>(aout);
  if (!state || !qavra_audio_is_valid_aout_config(config) || !callback) return refuse(kLog, "apple_aout_open");

  const auto opening = state->claim(*config, callback, user_data);
  if (!opening) {
    kLog.warn("[apple_aout_open] rejected reason=already_open");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  // Covers each failure after the claim: the close takes the device back from whatever step it
  // reached and clears the callback, so that a later open can claim it.
  ScopeExit close_on_failure([aout] { qavra_audio_aout_close(aout); });
  if (!start_playout(*aout, *state)) return QAVRA_ERROR_AUDIO_OUTPUT_OPEN_FAILED;
  close_on_failure.dismiss();
  kLog.info("[apple_aout_open] done aout=%p result=%d", aout, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

// Without a queue there is nothing to change, and that counts as success, because the next open
// applies the stored volume. It uses queue() and not primed_queue(), since setting the volume
// cannot start a queue that is still being primed.
QavraError set_live_volume(const PlayoutState& state) {
  const auto queue = state.queue();
  if (!queue) {
    kLog.info("[apple_aout_set_live_volume] skipped reason=audio_queue_null");
    return QAVRA_ERROR_OK;
  }
  const AudioStatus status = queue->set_volume(state.gain());
  const QavraError result = status == kAudioOk ? QAVRA_ERROR_OK : QAVRA_ERROR_AUDIO_OUTPUT_RUNTIME_FAILED;
  kLog.info("[apple_aout_set_live_volume] done volume_percent=%u result=%d status=%d", state.volume_percent.load(),
            result, status);
  return result;
}

QavraError set_aout_volume(QavraAudioAout* aout, uint32_t requested_percent) {
  kLog.info("[apple_aout_set_volume] start aout=%p volume_percent=%u", aout, requested_percent);
  auto* const state = state_of<PlayoutState>(aout);
  if (!state) return refuse(kLog, "apple_aout_set_volume");
  const uint32_t percent = std::min(requested_percent, kFullVolume);
  // Stored before the queue is looked up. If an open is running at the same time, either the
  // lookup finds its new queue, or the open creates the queue later and reads the new volume. In
  // the other order a change could be lost.
  state->volume_percent = percent;
  const QavraError result = set_live_volume(*state);
  if (result)
    kLog.error("[apple_aout_set_volume] failed reason=set_live_volume volume_percent=%u error=%d", percent, result);
  kLog.info("[apple_aout_set_volume] done aout=%p volume_percent=%u result=%d", aout, percent, result);
  return result;
}

QavraError pause_aout(QavraAudioAout* aout, int pause_on) {
  kLog.info("[apple_aout_pause] start aout=%p pause_on=%d", aout, pause_on);
  const auto* const state = state_of<PlayoutState>(aout);
  if (!state) return refuse(kLog, "apple_aout_pause");
  // The shared pointer keeps the queue object alive if a close overtakes this call; the request
  // then fails and is reported as a runtime error. On a device that is not open, the pause is not
  // remembered, so the next open starts playing.
  const auto queue = state->primed_queue();
  if (!queue) {
    kLog.info("[apple_aout_pause] skipped reason=audio_queue_null aout=%p", aout);
    return QAVRA_ERROR_OK;
  }
  if (const AudioStatus status = pause_on ? queue->pause() : queue->start(); status != kAudioOk) {
    kLog.error("[apple_aout_pause] failed reason=pause_toggle pause_on=%d status=%d", pause_on, status);
    return QAVRA_ERROR_AUDIO_OUTPUT_RUNTIME_FAILED;
  }
  kLog.info("[apple_aout_pause] done aout=%p pause_on=%d result=%d", aout, pause_on, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

QavraError flush_aout(QavraAudioAout* aout) {
  kLog.info("[apple_aout_flush] start aout=%p", aout);
  const auto* const state = state_of<PlayoutState>(aout);
  if (!state) return refuse(kLog, "apple_aout_flush");
  // A device that is closed or still priming has nothing to flush for the caller, so the call
  // succeeds without touching the queue.
  const auto queue = state->primed_queue();
  if (!queue) {
    kLog.info("[apple_aout_flush] skipped reason=audio_queue_null aout=%p", aout);
    return QAVRA_ERROR_OK;
  }
  if (const AudioStatus status = queue->flush(); status != kAudioOk) {
    kLog.error("[apple_aout_flush] failed reason=audio_queue_flush status=%d", status);
    return QAVRA_ERROR_AUDIO_OUTPUT_RUNTIME_FAILED;
  }
  kLog.info("[apple_aout_flush] done aout=%p result=%d", aout, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

QavraError close_aout(QavraAudioAout* aout) {
  kLog.info("[apple_aout_close] start aout=%p", aout);
  auto* const state = state_of<PlayoutState>(aout);
  if (!state) return refuse(kLog, "apple_aout_close");
  // Waits for a running render callback to finish, so the caller must not hold a lock which that
  // callback needs. From inside the callback it gives QAVRA_ERROR_IN_USE instead of waiting for
  // itself.
  const QavraError result = state->close();
  kLog.info("[apple_aout_close] done aout=%p result=%d", aout, result);
  return result;
}

void destroy_aout(QavraAudioAout* aout) {
  if (!aout) return kLog.warn("[apple_aout_destroy] skipped reason=aout_null");
  kLog.info("[apple_aout_destroy] start aout=%p", aout);
  if (!aout->backend_state) {
    // Without a state there is nothing to close, but the record still goes to free_state below.
    // Only the refusal from inside the callback keeps the device alive, and the caller must then
    // destroy it again later.
    kLog.warn("[apple_aout_destroy] skipped reason=backend_state_null aout=%p", aout);
  } else if (close_aout(aout) == QAVRA_ERROR_IN_USE) {
    return kLog.error("[apple_aout_destroy] rejected reason=in_callback aout=%p", aout);
  }
  free_state<PlayoutState>(*aout);
  kLog.info("[apple_aout_destroy] done aout=%p", aout);
}

constexpr QavraAudioAoutBackendOps kQavraAudioAppleAoutBackendOps{.open = open_aout,
                                                                  .set_volume = set_aout_volume,
                                                                  .pause = pause_aout,
                                                                  .flush = flush_aout,
                                                                  .close = close_aout,
                                                                  .destroy = destroy_aout};

}  // namespace

QavraError qavra_audio_apple_create_audio_queue_aout(QavraAudioAout** out_aout) {
  kLog.info("[apple_aout_factory_create] start out_aout=%p", out_aout);
  if (!out_aout) {
    kLog.error("[apple_aout_factory_create] failed reason=out_aout_null");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  *out_aout = nullptr;
  // The caller's pointer is already null at this point, so a creation that fails does not leave an
  // old value in it.
  return exception_barrier([&] {
    create_device<PlayoutState>(out_aout, kQavraAudioAppleAoutBackendOps);
    kLog.info("[apple_aout_factory_create] done aout=%p result=%d", *out_aout, QAVRA_ERROR_OK);
    return QAVRA_ERROR_OK;
  });
}
