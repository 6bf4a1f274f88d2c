#include "platform/audio/pulse_stream.h"

#include <new>

namespace qavra::platform {
namespace {

constexpr pa_usec_t kServerTimeout = 5 * PA_USEC_PER_SEC;
constexpr uint32_t kServerDefault = UINT32_MAX;

/// The server never holds more than this for one stream.
constexpr size_t kMaxQueuedBytes = size_t{4} << 20;

/// Where the event thread leaves a yes or no for the thread that waits.
struct Reply {
  pa_threaded_mainloop* loop;
  bool yes = false;

  void give(bool answer) {
    yes = answer;
    pa_threaded_mainloop_signal(loop, 0);
  }
};

template <typename Source>
void on_reply(Source*, int success, void* reply) {
  static_cast<Reply*>(reply)->give(success != 0);
}

void on_timeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* reply) {
  static_cast<Reply*>(reply)->give(true);
}

template <typename Source>
void on_state(Source*, void* self) {
  static_cast<PulseStream*>(self)->wake();
}

void on_data(pa_stream*, size_t, void* self) { static_cast<PulseStream*>(self)->wake(); }

/// Asks for one buffer per wake-up, in place of the server's default of about two seconds.
pa_buffer_attr buffering_for(size_t buffer_bytes) {
  const auto one = static_cast<uint32_t>(buffer_bytes);
  return {.maxlength = kServerDefault,
          .tlength = static_cast<uint32_t>(kAudioBufferCount * one),
          .prebuf = one,
          .minreq = one,
          .fragsize = one};
}

}  // namespace

PulseStream::PulseStream() : loop_(pa_threaded_mainloop_new()) {
  if (!loop_) throw std::bad_alloc();
}

PulseStream::~PulseStream() {
  pa_threaded_mainloop_stop(loop_);
  disconnect();
  if (stream_) pa_stream_unref(stream_);
  if (context_) pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

void PulseStream::lock() { pa_threaded_mainloop_lock(loop_); }
void PulseStream::unlock() { pa_threaded_mainloop_unlock(loop_); }
void PulseStream::wait() { pa_threaded_mainloop_wait(loop_); }
void PulseStream::wake() { pa_threaded_mainloop_signal(loop_, 0); }

AudioStatus PulseStream::connect(const AudioStreamSpec& spec) {
  if (spec.buffer_bytes > kMaxQueuedBytes / kAudioBufferCount) return PA_ERR_TOOLARGE;
  if (const AudioStatus status = connect_context(); status != kAudioOk) return status;
  return connect_stream(spec);
}

AudioStatus PulseStream::connect_context() {
  // Without a name of ours, the mixer lists the stream under the host application's.
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), nullptr);
  if (!context_) return PA_ERR_INTERNAL;
  pa_context_set_state_callback(context_, on_state, this);

  // Starting a server would fork the host process.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return last_error();
  }
  if (pa_threaded_mainloop_start(loop_) < 0) return PA_ERR_INTERNAL;

  const auto ready = [&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; };
  const auto failed = [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); };
  if (!wait_for_server([&] { return ready() || failed(); })) return PA_ERR_TIMEOUT;
  return ready() ? kAudioOk : last_error();
}

AudioStatus PulseStream::connect_stream(const AudioStreamSpec& spec) {
  const bool playout = spec.direction == AudioDirection::kPlayout;
  const pa_sample_spec samples{PA_SAMPLE_S16NE, spec.sample_rate_hz, static_cast<uint8_t>(spec.channels)};
  stream_ = pa_stream_new(context_, playout ? "Playout" : "Capture", &samples, nullptr);
  if (!stream_) return last_error();
  pa_stream_set_state_callback(stream_, on_state, this);
  pa_stream_set_write_callback(stream_, on_data, this);
  pa_stream_set_read_callback(stream_, on_data, this);

  const pa_buffer_attr buffering = buffering_for(spec.buffer_bytes);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    (playout ? PA_STREAM_EARLY_REQUESTS : PA_STREAM_ADJUST_LATENCY));
  const int result = playout ? pa_stream_connect_playback(stream_, nullptr, &buffering, flags, nullptr, nullptr)
                             : pa_stream_connect_record(stream_, nullptr, &buffering, flags);
  if (result < 0) return last_error();

  const auto settled = [&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; };
  return wait_for_server(settled) ? status() : PA_ERR_TIMEOUT;
}

void PulseStream::disconnect() {
  // Dropping the connection ends the stream with it, and needs no answer from the server.
  if (context_) pa_context_disconnect(context_);
}

AudioStatus PulseStream::status() const {
  return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY ? kAudioOk : last_error();
}

AudioStatus PulseStream::set_paused(bool paused) {
  return ask([&](void* reply) { return pa_stream_cork(stream_, paused, on_reply, reply); });
}

AudioStatus PulseStream::set_volume(double gain) {
  return ask([&](void* reply) {
    pa_cvolume volume;
    pa_cvolume_set(&volume, pa_stream_get_sample_spec(stream_)->channels, pa_sw_volume_from_linear(gain));
    return pa_context_set_sink_input_volume(context_, pa_stream_get_index(stream_), &volume, on_reply, reply);
  });
}

AudioStatus PulseStream::discard_unplayed() {
  return ask([&](void* reply) { return pa_stream_flush(stream_, on_reply, reply); });
}

size_t PulseStream::writable_bytes() const { return status() == kAudioOk ? pa_stream_writable_size(stream_) : 0; }

AudioStatus PulseStream::write(std::span<const std::byte> bytes) {
  if (status() != kAudioOk) return status();
  const int result = pa_stream_write(stream_, bytes.data(), bytes.size(), nullptr, 0, PA_SEEK_RELATIVE);
  return result < 0 ? last_error() : kAudioOk;
}

void PulseStream::read(std::vector<std::byte>& bytes) {
  const void* data = nullptr;
  size_t size = 0;
  while (status() == kAudioOk && pa_stream_peek(stream_, &data, &size) == 0 && size > 0) {
    if (const auto* fragment = static_cast<const std::byte*>(data)) {
      bytes.insert(bytes.end(), fragment, fragment + size);
    } else {
      bytes.resize(bytes.size() + size);  // a hole in the capture; silence keeps the time true
    }
    pa_stream_drop(stream_);
  }
}

AudioStatus PulseStream::ask(const Request& request) {
  if (status() != kAudioOk) return status();
  Reply reply{loop_};
  pa_operation* operation = request(&reply);
  if (!operation) return last_error();

  const auto running = [&] { return pa_operation_get_state(operation) == PA_OPERATION_RUNNING; };
  const bool answered = wait_for_server([&] { return !running(); });
  if (!answered) pa_operation_cancel(operation);
  pa_operation_unref(operation);

  if (!answered) return PA_ERR_TIMEOUT;
  return reply.yes ? kAudioOk : last_error();
}

bool PulseStream::wait_for_server(const std::function<bool()>& answered) {
  Reply timed_out{loop_};
  pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kServerTimeout, on_timeout, &timed_out);
  while (!answered() && !timed_out.yes) wait();
  pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return answered();
}

AudioStatus PulseStream::last_error() const {
  const int error = context_ ? pa_context_errno(context_) : PA_OK;
  return error == PA_OK ? PA_ERR_BADSTATE : error;
}

}  // namespace qavra::platform
