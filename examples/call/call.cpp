/*
 * Joins one connection to what plays and sends its audio and video. The constructor sets the
 * connection's callbacks first, then attaches the outputs, then the inputs, so media is in place
 * before dial() is called. The callbacks write atomics, which the getters and status() read from
 * other threads without a lock. Without a microphone, a thread of its own submits a generated
 * tone.
 */
#include "call.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <numbers>
#include <sstream>

namespace {

/// Both peers use it, for audio and for video. Video plays in step with the audio of the same stream.
constexpr uint8_t kStream = 1;
constexpr QavraAudioFormat kSound{16000, 1, 16};

// A template, so that one body fits the observers of both the audio and the video output.
template <typename Output>
void print_error(Output*, QavraError error, QavraOwnedString* message, void*) {
  std::fprintf(stderr, "qavra-call: playing failed: %s\n", describe(error).c_str());
  // The message comes with ownership, so it is released here although only the error is printed.
  qavra_owned_string_release(message);
}

// `where` is the pointer that play() registers, audio_state_ or video_state_. The cast holds only
// while both are atomics of uint32_t.
template <typename Output>
void store_state(Output*, uint32_t state, void* where) {
  *static_cast<std::atomic<uint32_t>*>(where) = state;
}

/// Submits 20 ms of a 440 Hz tone every 20 ms.
void generate_tone(std::stop_token stop, QavraAudioEncodedInput* input) {
  // A fiftieth of a second at 16000 Hz: 320 samples, or 640 bytes.
  std::array<int16_t, kSound.sample_rate_hz / 50> samples;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t position = 0; !stop.stop_requested();) {
    // Taken before the loop below moves `position` on, so it is the time of the chunk's first
    // sample: position 320 gives 20000 us. Counting from the start, not from the last wake-up,
    // keeps small delays from adding up.
    const std::chrono::microseconds time(position * 1'000'000 / kSound.sample_rate_hz);
    for (int16_t& sample : samples) {
      // `position` runs on from chunk to chunk, so the wave has no jump between them. The peak of
      // 6000 stays well within int16_t.
      sample = static_cast<int16_t>(6000 * std::sin(2 * std::numbers::pi * 440 * position++ / kSound.sample_rate_hz));
    }
    std::this_thread::sleep_until(start + time);
    const QavraAudioEncodedFrame frame{QAVRA_MEDIA_CODEC_PCM, kSound, time.count(),
                                       reinterpret_cast<const uint8_t*>(samples.data()), sizeof samples};
    qavra_audio_encoded_input_submit_frame(input, &frame);  // A frame that the network cannot take is simply lost.
  }
}

}  // namespace

Call::Call(Handle<QavraConn> conn, const Devices& devices) : conn_(std::move(conn)) {
  const QavraConnCallbacks callbacks{
      .on_state_changed = [](QavraConn*, QavraConnState state, QavraError error, void* self) {
        // The state is stored last. A thread that sees the new state and then reads the error, as
        // stay_in() does, gets the error that came with it. connected_ is not cleared again, so it
        // still tells after the end that the call once stood.
        static_cast<Call*>(self)->error_ = error;
        if (state == QAVRA_CONN_STATE_CONNECTED) static_cast<Call*>(self)->connected_ = true;
        static_cast<Call*>(self)->state_ = state;
      }};
  check(qavra_conn_set_callbacks(conn_.get(), &callbacks, this), "observe the connection");
  const auto on_frame = [](QavraConn*, const QavraConnReceivedMediaFrame*, void* self) {
    static_cast<Call*>(self)->receiving_ = true;
  };
  check(qavra_conn_set_received_media_frame_callback(conn_.get(), on_frame, this), "watch for the peer's media");

  // In both directions the audio comes first, because the video takes its time from it.
  play(devices);
  // A null microphone is how Devices says that there is none.
  devices.microphone() ? send_microphone(devices.microphone()) : send_tone();
  send_camera(devices.camera());
}

void Call::play(const Devices& devices) {
  // The observer is set before the output is attached, so that the first changes of state are not
  // missed.
  const QavraAudioOutputObserver audio{.on_state = store_state, .on_error = print_error};
  check(qavra_audio_output_set_observer(audio_output_.get(), &audio, &audio_state_), "observe the audio");
  check(qavra_audio_output_set_aout(audio_output_.get(), devices.speaker()), "use the speaker");
  check(qavra_audio_output_attach(audio_output_.get(), conn_.get(), kStream), "play audio");

  const QavraVideoOutputObserver video{.on_state = store_state, .on_error = print_error};
  check(qavra_video_output_set_observer(video_output_.get(), &video, &video_state_), "observe the video");
  check(qavra_video_output_attach_view(video_output_.get(), devices.screen()), "use the window");
  check(qavra_video_output_attach(video_output_.get(), conn_.get(), kStream), "play video");
}

void Call::send_microphone(QavraAudioAin* microphone) {
  const QavraAudioInputOptions options{
      QAVRA_MEDIA_CODEC_G711A, kSound.sample_rate_hz, kSound.channels, /*aec=*/1, /*agc=*/1, /*ans=*/1};
  check(qavra_audio_input_set_ain(audio_input_.get(), microphone), "use the microphone");
  check(qavra_audio_input_set_options(audio_input_.get(), &options), "set up the audio");
  check(qavra_audio_input_attach(audio_input_.get(), conn_.get(), kStream), "send audio");
  check(qavra_audio_input_start(audio_input_.get()), "start the microphone");
}

void Call::send_tone() {
  check(qavra_audio_encoded_input_attach(tone_input_.get(), conn_.get(), kStream), "send audio");
  check(qavra_audio_encoded_input_start(tone_input_.get()), "start the tone");
  // The thread borrows the raw input. tone_ is declared after tone_input_ and so is destroyed
  // before it: the jthread asks for a stop and joins while the input still exists. The wait is
  // short, as the loop checks for a stop once a chunk.
  tone_ = std::jthread(generate_tone, tone_input_.get());
}

void Call::send_camera(QavraVideoVin* camera) {
  // At 30 fps, 600 kbit/s leaves 20 kbit, or 2.5 kB, for an average frame.
  const QavraVideoInputOptions options{QAVRA_MEDIA_CODEC_H264, 640, 360, /*fps=*/30, /*bitrate_kbps=*/600};
  check(qavra_video_input_set_vin(video_input_.get(), camera), "use the camera");
  check(qavra_video_input_set_options(video_input_.get(), &options), "set up the video");
  check(qavra_video_input_attach(video_input_.get(), conn_.get(), kStream), "send video");
  check(qavra_video_input_start(video_input_.get()), "start the camera");
}

void Call::dial(const char* peer, const char* token) {
  const QavraConnConnectOptions options{peer, token};
  check(qavra_conn_connect(conn_.get(), &options), "call the peer");
}

void Call::request_video() {
  // The peer's first key frame may have come before the output was attached. A failure here ends the connection too.
  qavra_conn_subscribe_video(conn_.get(), kStream);
}

std::string Call::status() const {
  // Indexed by the raw output state, so the order must follow the values of the library's states.
  constexpr const char* kStates[] = {"idle", "buffering", "rendering", "failed"};
  // The results of the three calls below are not checked. Starting from zeros, a snapshot that is
  // not filled prints as 0 and leaves its rates out.
  QavraAudioOutputMetricsSnapshot audio{};
  QavraVideoOutputMetricsSnapshot video{};
  QavraVideoOutputDebugSnapshot picture{};
  qavra_metrics_audio_output_get_snapshot(audio_output_.get(), &audio);
  qavra_metrics_video_output_get_snapshot(video_output_.get(), &video);
  qavra_video_output_get_debug_snapshot(video_output_.get(), &picture);

  std::ostringstream line;
  line << std::fixed << std::setprecision(0);
  // Sums what waits before and after decoding: 40 ms and 60 ms print as 100 ms.
  line << "audio " << kStates[audio_state_] << ", " << audio.pending_undecoded_ms + audio.pending_decoded_ms
       << " ms buffered";
  if (audio.rate_window_duration_ms) line << ", " << audio.input_bitrate_kbps << " kbit/s";  // Known after 5 s.
  line << " | video " << kStates[video_state_] << ", " << picture.width << 'x' << picture.height;
  if (video.rate_window_duration_ms)
    line << ", " << video.render_fps << " fps, " << video.input_bitrate_kbps << " kbit/s";
  return line.str();
}
