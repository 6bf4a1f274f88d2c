#include "platform/audio/audio_queue.h"

#include <algorithm>
#include <mutex>

#include "foundation/logger.h"
#include "foundation/thread.h"
#include "platform/audio/pulse_stream.h"

namespace qavra::platform {
namespace {

constexpr Logger kLog{"audio_queue"};

}  // namespace

AudioStatus AudioQueue::create(const AudioStreamSpec& spec, Callback callback, std::shared_ptr<AudioQueue>& queue) {
  AudioStatus status = PA_ERR_INTERNAL;
  try {
    auto created = std::make_shared<AudioQueue>(spec, std::move(callback));
    status = created->connect();
    if (status == kAudioOk) queue = std::move(created);
  } catch (const std::exception&) {
    status = PA_ERR_INTERNAL;  // out of memory or threads
  }
  if (status != kAudioOk) kLog.error("[audio_queue_create] failed error=%s", pa_strerror(status));
  return status;
}

AudioQueue::AudioQueue(const AudioStreamSpec& spec, Callback callback)
    : spec_(spec), callback_(std::move(callback)), stream_(std::make_unique<PulseStream>()) {}

AudioQueue::~AudioQueue() { dispose(); }

AudioStatus AudioQueue::connect() {
  const std::lock_guard lock(*stream_);
  const AudioStatus status = stream_->connect(spec_);
  const char* const name = spec_.direction == AudioDirection::kPlayout ? "qavra-aout" : "qavra-ain";
  if (status == kAudioOk) thread_ = start_thread(name, [this] { run(); });
  return status;
}

AudioStatus AudioQueue::allocate_buffer(Buffer& buffer) {
  const std::lock_guard lock(*stream_);
  try {
    buffer = storage_.emplace_back(spec_.buffer_bytes);
  } catch (const std::bad_alloc&) {
    return PA_ERR_INTERNAL;
  }
  return kAudioOk;
}

AudioStatus AudioQueue::enqueue(Buffer buffer) {
  const std::lock_guard lock(*stream_);
  const AudioStatus status = spec_.direction == AudioDirection::kPlayout ? stream_->write(buffer) : stream_->status();
  if (status != kAudioOk) return status;
  enqueued_.push_back(buffer);
  stream_->wake();
  return kAudioOk;
}

AudioStatus AudioQueue::start() { return set_running(true); }

AudioStatus AudioQueue::pause() { return set_running(false); }

AudioStatus AudioQueue::set_running(bool running) {
  const std::lock_guard lock(*stream_);
  // Set before the request releases the lock, so that racing calls leave the queue and the server
  // in the same state.
  running_ = running;
  stream_->wake();
  return stream_->set_paused(!running);
}

AudioStatus AudioQueue::flush() {
  const std::lock_guard lock(*stream_);
  return stream_->discard_unplayed();
}

AudioStatus AudioQueue::set_volume(double gain) {
  const std::lock_guard lock(*stream_);
  return stream_->set_volume(gain);
}

void AudioQueue::dispose() {
  {
    const std::lock_guard lock(*stream_);
    disposed_ = true;
    stream_->disconnect();
    stream_->wake();
  }
  if (thread_.joinable()) thread_.join();
}

void AudioQueue::run() {
  for (Buffer buffer = wait_for_buffer(); !buffer.empty(); buffer = wait_for_buffer()) {
    callback_(*this, buffer);
  }
}

/// Returns the next buffer to hand back, or an empty one when there will be no more.
AudioQueue::Buffer AudioQueue::wait_for_buffer() {
  std::unique_lock lock(*stream_);
  while (!disposed_) {
    if (const AudioStatus status = stream_->status(); status != kAudioOk) {
      lock.unlock();
      kLog.error("[audio_queue_run] failed reason=stream_lost error=%s", pa_strerror(status));
      break;
    }
    if (running_ && !enqueued_.empty() && complete(enqueued_.front())) {
      const Buffer buffer = enqueued_.front();
      enqueued_.pop_front();
      return buffer;
    }
    stream_->wait();
  }
  return {};
}

/// Whether the device is done with `buffer`: it has room for it again, or has just filled it.
bool AudioQueue::complete(Buffer buffer) {
  if (spec_.direction == AudioDirection::kPlayout) {
    return stream_->writable_bytes() >= buffer.size();
  }
  if (captured_.size() < buffer.size()) stream_->read(captured_);
  if (captured_.size() < buffer.size()) return false;
  const auto end = captured_.begin() + std::ssize(buffer);
  std::copy(captured_.begin(), end, buffer.begin());
  captured_.erase(captured_.begin(), end);
  return true;
}

}  // namespace qavra::platform
