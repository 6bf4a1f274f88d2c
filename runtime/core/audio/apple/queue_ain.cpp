/// The microphone: a capture device on an audio queue.
#include <functional>

#include "audio/apple/queue_device.h"
#include "foundation/exception_barrier.h"
#include "foundation/logger.h"
#include "foundation/ownership.h"

using namespace qavra;
using namespace qavra::audio;

namespace {

constexpr Logger kLog{"audio_apple_ain"};
constexpr OpenSteps kOpen{kLog, "apple_ain_open"};

using CaptureState = QueueDevice<QavraAudioAin>;

// Runs for each buffer the queue has filled. The pin makes a close wait until the application's
// callback has returned; once a close has shut the gate, the buffer is dropped instead of
// delivered.
void on_buffer_filled(QavraAudioAin& ain, CaptureState& state, AudioQueue& queue, AudioQueue::Buffer buffer) {
  const auto pin = state.callbacks.enter();
  if (!pin) return kLog.warn("[apple_ain_callback] skipped reason=shutdown_callbacks ain=%p", &ain);
  if (!state.is_open()) return;
  // The frame describes the buffer's own memory, which goes back to the queue right after the
  // callback, so the application must be done with the samples when it returns.
  const QavraAudioPcmFrame frame = state.frame_of(buffer);
  ain.callback(&ain, &frame, ain.user_data);
  queue.enqueue(buffer);
}

// Capture needs empty buffers in the queue before it starts, or there is nothing to record into. A
// failure midway frees nothing here; the close that follows a failed open disposes of the queue.
bool enqueue_empty_buffers(AudioQueue& queue) {
  for (size_t index = 0; index < platform::kAudioBufferCount; ++index) {
    AudioQueue::Buffer buffer;
    if (!kOpen.succeeded("allocate_buffer", index, queue.allocate_buffer(buffer))) return false;
    if (!kOpen.succeeded("enqueue_prime", index, queue.enqueue(buffer))) return false;
  }
  return true;
}

bool start_capture(QavraAudioAin& ain, CaptureState& state) {
  // The callback holds plain references to the record and its state, so both must outlive the
  // queue. Destroying the device closes it first for that reason.
  const auto on_buffer = std::bind_front(on_buffer_filled, std::ref(ain), std::ref(state));
  if (!kOpen.succeeded("audio_queue_new_input", state.create_queue(platform::AudioDirection::kCapture, on_buffer))) {
    return false;
  }
  AudioQueue& queue = *state.queue();
  if (!enqueue_empty_buffers(queue)) return false;
  // This comes before the start because a buffer may be filled before start returns.
  // on_buffer_filled would find the device closed and not enqueue that buffer again, and the queue
  // would have one fewer for good.
  state.set_open(true);
  return kOpen.succeeded("audio_queue_start", queue.start());
}

QavraError open_ain(QavraAudioAin* ain, const QavraAudioIoConfig* config, QavraAudioAinFrameCallback callback,
                    void* user_data) {
  kLog.info("[apple_ain_open] start ain=%p callback=%p user_data=%p", ain, reinterpret_cast<void*>(callback),
            user_data);
  if (config) {
    kLog.info("[apple_ain_open] input sample_rate_hz=%u channels=%u samples_per_buffer=%u", config->sample_rate_hz,
              config->channels, config->samples_per_buffer);
  }
  auto* const state = state_of<CaptureState>(ain);
  if (!state || !qavra_audio_is_valid_io_config(config) || !callback) return refuse(kLog, "apple_ain_open");

  // The lock lives until this function returns and keeps other threads' opens and closes out. It
  // is declared before close_on_failure, so a failed open is closed while the lock is still held.
  const auto opening = state->claim(*config, callback, user_data);
  if (!opening) {
    kLog.warn("[apple_ain_open] rejected reason=already_open");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  ScopeExit close_on_failure([ain] { qavra_audio_ain_close(ain); });
  if (!start_capture(*ain, *state)) return QAVRA_ERROR_AUDIO_INPUT_OPEN_FAILED;
  close_on_failure.dismiss();
  kLog.info("[apple_ain_open] done ain=%p result=%d", ain, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

QavraError close_ain(QavraAudioAin* ain) {
  kLog.info("[apple_ain_close] start ain=%p", ain);
  auto* const state = state_of<CaptureState>(ain);
  if (!state) return refuse(kLog, "apple_ain_close");
  const QavraError result = state->close();
  kLog.info("[apple_ain_close] done ain=%p result=%d", ain, result);
  return result;
}

void destroy_ain(QavraAudioAin* ain) {
  if (!ain) return kLog.warn("[apple_ain_destroy] skipped reason=ain_null");
  kLog.info("[apple_ain_destroy] start ain=%p", ain);
  if (!ain->backend_state) {
    kLog.warn("[apple_ain_destroy] skipped reason=backend_state_null ain=%p", ain);
  } else if (close_ain(ain) == QAVRA_ERROR_IN_USE) {
    return kLog.error("[apple_ain_destroy] rejected reason=in_callback ain=%p", ain);
  }
  free_state<CaptureState>(*ain);
  kLog.info("[apple_ain_destroy] done ain=%p", ain);
}

constexpr QavraAudioAinBackendOps kQavraAudioAppleAinBackendOps{
    .open = open_ain, .close = close_ain, .destroy = destroy_ain};

}  // namespace

QavraError qavra_audio_apple_create_audio_toolbox_ain(QavraAudioAin** out_ain) {
  kLog.info("[apple_ain_factory_create] start out_ain=%p", out_ain);
  if (!out_ain) {
    kLog.error("[apple_ain_factory_create] failed reason=out_ain_null");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  *out_ain = nullptr;
  return exception_barrier([&] {
    create_device<CaptureState>(out_ain, kQavraAudioAppleAinBackendOps);
    kLog.info("[apple_ain_factory_create] done ain=%p result=%d", *out_ain, QAVRA_ERROR_OK);
    return QAVRA_ERROR_OK;
  });
}
