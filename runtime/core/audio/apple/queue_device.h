#pragma once

#include <memory>
#include <mutex>

#include "audio/device/device.h"
#include "audio/format.h"
#include "foundation/in_flight.h"
#include "foundation/logger.h"
#include "platform/audio/audio_queue.h"

namespace qavra::audio {

using platform::AudioQueue;
using platform::AudioStatus;
using platform::kAudioOk;

inline QavraError refuse(const Logger& log, const char* event) {
  log.error("[%s] failed reason=invalid_argument", event);
  return QAVRA_ERROR_INVALID_ARGUMENT;
}

/// Says whether a step of a device's open has succeeded, and logs one that has not.
struct OpenSteps {
  bool succeeded(const char* reason, AudioStatus status) const {
    if (status != kAudioOk) log.error("[%s] failed reason=%s status=%d", event, reason, status);
    return status == kAudioOk;
  }

  bool succeeded(const char* reason, size_t buffer_index, AudioStatus status) const {
    if (status != kAudioOk) log.error("[%s] failed reason=%s index=%zu status=%d", event, reason, buffer_index, status);
    return status == kAudioOk;
  }

  Logger log;
  const char* event;
};

/// The state that the capture and the playout device share: an audio queue that lives from open to close.
///
/// Lock order: `lifecycle_`, then the device mutex. The queue is never called with the device mutex held.
template <typename Device>
class QueueDevice {
 public:
  explicit QueueDevice(Device& device) : device_(device) {}

  /// The threads that are inside the application's callback.
  InFlight callbacks;

  /// Begins an open, and keeps other opens and closes out for as long as the result lives. Gives an empty lock when
  /// the device is open already.
  template <typename Callback>
  std::unique_lock<std::recursive_mutex> claim(const QavraAudioIoConfig& config, Callback callback, void* user_data) {
    if (callbacks.entered_by_this_thread()) return {};
    std::unique_lock lifecycle(lifecycle_);
    const std::lock_guard lock(device_.mutex);
    if (device_.open || queue_) return {};
    device_.config = config;
    device_.set_client(callback, user_data);
    return lifecycle;
  }

  AudioStatus create_queue(platform::AudioDirection direction, AudioQueue::Callback callback) {
    const QavraAudioFormat format = format_of(device_.config);
    const platform::AudioStreamSpec spec{
        .direction = direction,
        .sample_rate_hz = format.sample_rate_hz,
        .channels = format.channels,
        .buffer_bytes = qavra_audio_pcm_byte_count(&format, device_.config.samples_per_buffer)};
    std::shared_ptr<AudioQueue> created;
    const AudioStatus status = AudioQueue::create(spec, std::move(callback), created);
    const std::lock_guard lock(device_.mutex);
    queue_ = std::move(created);
    return status;
  }

  /// Empty while closed. A queue that a close overtakes stays valid and fails every request.
  std::shared_ptr<AudioQueue> queue() const {
    const std::lock_guard lock(device_.mutex);
    return queue_;
  }

  /// For open and the queue's callback, during which the record's configuration and callback cannot change.
  QavraAudioPcmFrame frame_of(AudioQueue::Buffer buffer) const {
    return make_pcm_frame(format_of(device_.config),
                          {reinterpret_cast<int16_t*>(buffer.data()), buffer.size() / sizeof(int16_t)});
  }

  bool is_open() const {
    const std::lock_guard lock(device_.mutex);
    return device_.open;
  }

  void set_open(bool open) {
    const std::lock_guard lock(device_.mutex);
    device_.open = open;
  }

  QavraError close() {
    if (callbacks.entered_by_this_thread()) return QAVRA_ERROR_IN_USE;
    const std::lock_guard lifecycle(lifecycle_);
    set_open(false);
    callbacks.close_and_wait();
    const std::shared_ptr<AudioQueue> closing = queue();
    if (closing) closing->dispose();
    callbacks.reopen();

    const std::lock_guard lock(device_.mutex);
    queue_.reset();
    device_.set_client(nullptr, nullptr);
    return QAVRA_ERROR_OK;
  }

 protected:
  Device& device_;

 private:
  std::recursive_mutex lifecycle_;     // Recursive because an open that fails closes the device.
  std::shared_ptr<AudioQueue> queue_;  // Guarded by the device mutex.
};

}  // namespace qavra::audio
