#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/audio/audio_stream.h"

namespace qavra::platform {

/// One PulseAudio stream with a connection and an event thread of its own, behind blocking calls.
/// No call waits without limit for a server that has stopped answering.
///
/// The object is its own lock (the event loop's), which every other member function needs held.
/// Calls that wait release it meanwhile.
class PulseStream {
 public:
  PulseStream();
  ~PulseStream();
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  void lock();
  void unlock();

  /// Sleeps until the stream has news or someone calls wake().
  void wait();
  void wake();

  /// Connects to the server and creates the stream, paused.
  AudioStatus connect(const AudioStreamSpec& spec);
  void disconnect();

  /// kAudioOk while the stream works, else the reason why it does not.
  AudioStatus status() const;

  AudioStatus set_paused(bool paused);
  AudioStatus set_volume(double gain);
  AudioStatus discard_unplayed();

  size_t writable_bytes() const;
  AudioStatus write(std::span<const std::byte> bytes);

  /// Appends what the server has captured so far to `bytes`.
  void read(std::vector<std::byte>& bytes);

 private:
  using Request = std::function<pa_operation*(void* reply)>;

  AudioStatus connect_context();
  AudioStatus connect_stream(const AudioStreamSpec& spec);
  AudioStatus ask(const Request& request);
  bool wait_for_server(const std::function<bool()>& answered);
  AudioStatus last_error() const;

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
};

}  // namespace qavra::platform
