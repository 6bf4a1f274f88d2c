/*
 * Closes a device on a thread of its own and lets others wait for that. close_deferred leaves a
 * shared future in the device, and await_deferred_close picks it up under the same mutex.
 */
#include "audio/device/deferred_close.h"

#include <chrono>

#include "foundation/thread.h"

namespace qavra::audio {
namespace {

QavraError close(QavraAudioAin& ain) { return qavra_audio_ain_close(&ain); }
QavraError close(QavraAudioAout& aout) { return qavra_audio_aout_close(&aout); }

template <typename Device>
std::shared_future<void> close_on_new_thread(Device& device, std::shared_ptr<void> keep_alive) {
  // The task holds only a reference, so the device must live until the close is over; keep_alive
  // goes to the thread for that purpose. The future turns ready before the thread lets go of it.
  std::packaged_task<void()> task([&device] { close(device); });
  const std::shared_future<void> closed = task.get_future();
  // Held until the future is stored, so await cannot miss a close whose thread has already
  // started.
  const std::lock_guard lock(device.mutex);
  start_thread("qavra-close", [run = std::move(task), held = std::move(keep_alive)]() mutable { run(); }).detach();
  return device.deferred_close = closed;
}

// Returns at once if no close was deferred or it is done. The mutex is released before closing or
// waiting, so the closing thread can take it. On the callback's own thread it does not wait, as
// the close may itself be waiting for that callback to return.
template <typename Device>
void await(Device& device) {
  std::unique_lock lock(device.mutex);
  const std::shared_future<void> closed = device.deferred_close;
  lock.unlock();
  if (!closed.valid() || closed.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
  // Only the backend knows its callback's thread, and it tells by refusing a close.
  if (close(device) != QAVRA_ERROR_IN_USE) closed.wait();
}

}  // namespace

std::shared_future<void> close_deferred(QavraAudioAin& ain, std::shared_ptr<void> keep_alive) {
  return close_on_new_thread(ain, std::move(keep_alive));
}

std::shared_future<void> close_deferred(QavraAudioAout& aout, std::shared_ptr<void> keep_alive) {
  return close_on_new_thread(aout, std::move(keep_alive));
}

void await_deferred_close(QavraAudioAin& ain) { await(ain); }

void await_deferred_close(QavraAudioAout& aout) { await(aout); }

}  // namespace qavra::audio
