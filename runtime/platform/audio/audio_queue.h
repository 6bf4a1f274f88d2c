#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "platform/audio/audio_stream.h"

namespace qavra::platform {

class PulseStream;

/// Circulates buffers between its owner and the sound server. The owner enqueues a buffer (full for
/// playout, empty for capture) and gets it back through the callback once the device wants more
/// sound or has filled it.
///
/// The callback runs on a thread of the queue's own, one buffer at a time and with no lock held, so
/// it may block and may call anything here but dispose(). When the server goes away the callbacks
/// end and every request fails.
class AudioQueue {
 public:
  using Buffer = std::span<std::byte>;
  using Callback = std::function<void(AudioQueue&, Buffer)>;

  /// Connects to the default device. The queue is idle until start().
  static AudioStatus create(const AudioStreamSpec& spec, Callback callback, std::shared_ptr<AudioQueue>& queue);

  AudioQueue(const AudioStreamSpec& spec, Callback callback);
  ~AudioQueue();

  /// Hands out a buffer of the stream's buffer size, which lives as long as the queue.
  AudioStatus allocate_buffer(Buffer& buffer);
  AudioStatus enqueue(Buffer buffer);

  AudioStatus start();
  AudioStatus pause();

  /// Playout only: drops the sound that is enqueued but not yet played.
  AudioStatus flush();

  /// Playout only: `gain` scales the amplitude, from 0 to 1.
  AudioStatus set_volume(double gain);

  /// Silences the stream at once and returns when the last callback has. Never waits for the server.
  void dispose();

 private:
  AudioStatus connect();
  AudioStatus set_running(bool running);
  void run();
  Buffer wait_for_buffer();
  bool complete(Buffer buffer);

  const AudioStreamSpec spec_;
  const Callback callback_;
  const std::unique_ptr<PulseStream> stream_;
  std::thread thread_;

  // Guarded by the stream's lock.
  std::vector<std::vector<std::byte>> storage_;
  std::deque<Buffer> enqueued_;
  std::vector<std::byte> captured_;  // the server's fragments vary in size; this is what is left over
  bool running_ = false;
  bool disposed_ = false;
};

}  // namespace qavra::platform
