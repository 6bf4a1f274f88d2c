/*
 * Plays without hardware: open() starts a worker that wakes once per period, calls the render
 * callback, scales the samples and hands them to deliver(). The device mutex guards the open flag,
 * the volume and the pause, and is released around the callback, which may therefore change them.
 * To end, stop() clears `open`, wakes and joins the worker, drops the callback and calls finish().
 */
#include "audio/device/paced_aout.h"

#include <chrono>

#include "audio/format.h"
#include "foundation/thread.h"

namespace qavra::audio {
namespace {

using Clock = std::chrono::steady_clock;

/// A worker that was held up catches up, but by no more than this.
constexpr std::chrono::seconds kMaxLag{1};

Clock::duration period_of(const QavraAudioIoConfig& config) {
  // Multiplies before it divides: 80 samples become 80000 ms, and divided by 8000 Hz that gives 10
  // ms.
  return std::chrono::milliseconds(std::chrono::seconds(config.samples_per_buffer)) / config.sample_rate_hz;
}

void apply_volume(std::span<int16_t> samples, uint32_t percent) {
  for (int16_t& sample : samples) {
    // The casts keep the arithmetic signed; an unsigned operand would turn negative samples into
    // huge values. 50 percent of -3 is -150 / 100, which truncates to -1.
    sample = static_cast<int16_t>(static_cast<int>(percent) * sample / static_cast<int>(kFullVolume));
  }
}

}  // namespace

QavraError PacedAout::open(const QavraAudioIoConfig* config, QavraAudioAoutRenderCallback render, void* user_data) {
  if (!qavra_audio_is_valid_aout_config(config) || !render) return QAVRA_ERROR_INVALID_ARGUMENT;
  // Tested before locking, because a close on another thread may hold `lifecycle_` while it waits
  // for this very callback.
  if (callbacks_.entered_by_this_thread()) return QAVRA_ERROR_IN_USE;

  std::unique_lock lifecycle(lifecycle_);
  // A worker that ended by itself after a failed deliver() is still joinable, so the device needs
  // a close before it can open again.
  if (worker_.joinable()) return QAVRA_ERROR_IN_USE;
  block_.resize(size_t{config->samples_per_buffer} * config->channels);
  if (const QavraError error = prepare(*config)) return error;

  const QavraError error = start(*config, render, user_data);
  if (error) {
    stop();
    // Taken before the unlock, so a close on another thread waits for the report to end, and one
    // from within the report is refused.
    const auto pin = callbacks_.enter();
    lifecycle.unlock();
    report_start_failure(error);
  }
  return error;
}

QavraError PacedAout::start(const QavraAudioIoConfig& config, QavraAudioAoutRenderCallback render, void* user_data) {
  {
    const std::lock_guard lock(aout_.mutex);
    aout_.config = config;
    aout_.set_client(render, user_data);
    aout_.open = true;
    volume_ = kFullVolume;
    paused_ = false;
  }
  try {
    worker_ = start_thread("qavra-aout", [this] { run(); });
  } catch (const std::exception&) {
    return QAVRA_ERROR_AUDIO_OUTPUT_RUNTIME_FAILED;
  }
  return QAVRA_ERROR_OK;
}

QavraError PacedAout::set_volume(uint32_t percent) {
  const std::lock_guard lock(aout_.mutex);
  volume_ = std::min(percent, kFullVolume);
  return QAVRA_ERROR_OK;
}

QavraError PacedAout::pause(int pause_on) {
  const std::lock_guard lock(aout_.mutex);
  paused_ = pause_on != 0;
  return QAVRA_ERROR_OK;
}

QavraError PacedAout::close() {
  if (callbacks_.entered_by_this_thread()) return QAVRA_ERROR_IN_USE;
  const std::lock_guard lifecycle(lifecycle_);
  return stop();
}

bool PacedAout::close_for_destroy() {
  if (callbacks_.entered_by_this_thread()) return false;
  close();
  return true;
}

QavraError PacedAout::stop() {
  {
    const std::lock_guard lock(aout_.mutex);
    // Changed under the mutex the worker waits with, so the wake-up cannot fall between its check
    // and its sleep.
    aout_.open = false;
  }
  closed_.notify_all();
  if (worker_.joinable()) worker_.join();
  callbacks_.wait_for_others();
  {
    const std::lock_guard lock(aout_.mutex);
    // Cleared only after the waits, since play_block() reads the callback without the mutex.
    aout_.set_client(nullptr, nullptr);
  }
  return finish();
}

bool PacedAout::is_open() const {
  const std::lock_guard lock(aout_.mutex);
  return aout_.open;
}

void PacedAout::run() {
  const auto pin = callbacks_.enter();
  std::unique_lock lock(aout_.mutex);
  const Clock::duration period = period_of(aout_.config);
  // Deadlines are absolute: were each cycle's own time added to the period, the backlog of a call would grow forever.
  Clock::time_point deadline = Clock::now();
  while (!closed_.wait_until(lock, deadline, [&] { return !aout_.open; })) {
    if (!paused_) {
      const uint32_t volume = volume_;
      lock.unlock();
      const bool healthy = play_block(volume);
      lock.lock();
      if (!healthy) aout_.open = false;
    }
    // After a 30 ms block with a 10 ms period, the next cycles run at once until the lag is gone.
    // After a stall of 5 seconds only about the last second is made up.
    deadline = std::max(deadline + period, Clock::now() - kMaxLag);
  }
}

/// Reads the record without the device mutex: its configuration and callback change only while no worker runs.
bool PacedAout::play_block(uint32_t volume) {
  // Silences the previous block, so a callback that claims more than it wrote does not replay old
  // samples.
  std::ranges::fill(block_, 0);
  QavraAudioPcmFrame frame = make_pcm_frame(format_of(aout_.config), block_);
  const size_t capacity = frame.size_bytes;
  const size_t size = rendered_bytes(aout_.render(&aout_, &frame, aout_.user_data), capacity);
  if (size == 0 || !is_open()) return true;

  // The callback may have described what it rendered, such as its time, but the memory is ours.
  frame.data = block_.data();
  frame.size_bytes = size;
  apply_volume(samples_of(frame), volume);
  return deliver(frame);
}

}  // namespace qavra::audio
