#include "devices.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

constexpr QavraAudioIoConfig kTrialSound{16000, 1, 16, 160};
constexpr QavraVideoIoConfig kTrialPicture{160, 90, 30};
// Ten minutes of mono sound at 16000 Hz: 9.6 million samples, or 19.2 MB.
constexpr std::size_t kMaxSavedSamples = 16000 * 600;
// About one snapshot a second at 30 fps.
constexpr unsigned kPicturesPerSnapshot = 30;

// Whether a device is there shows when it is opened.

QavraError try_out(QavraVideoVin* camera) {
  const QavraError error = qavra_video_vin_open(
      camera, &kTrialPicture, [](auto*, auto*, void*) {}, nullptr);
  // A device that opens but fails to close counts as missing too, since the call has to open it
  // again.
  return error ? error : qavra_video_vin_close(camera);
}

QavraError try_out(QavraAudioAin* microphone) {
  const QavraError error = qavra_audio_ain_open(
      microphone, &kTrialSound, [](auto*, auto*, void*) {}, nullptr);
  return error ? error : qavra_audio_ain_close(microphone);
}

QavraError try_out(QavraAudioAout* speaker) {
  const QavraError error = qavra_audio_aout_open(
      speaker, &kTrialSound, [](auto*, auto*, void*) { return 0; }, nullptr);
  return error ? error : qavra_audio_aout_close(speaker);
}

QavraError try_out(QavraVideoVout* window) {
  const QavraError error = qavra_video_vout_open(window, &kTrialPicture);
  return error ? error : qavra_video_vout_close(window);
}

template <typename Device>
bool is_missing(bool use_hardware, Device* device, const char* name, const char* instead) {
  // Without use_hardware the device is not touched, and the line gives no error: "No camera:
  // sending a test pattern."
  const QavraError error = use_hardware ? try_out(device) : QAVRA_ERROR_OK;
  if (use_hardware && !error) return false;
  std::printf("No %s%s: %s.\n", name, error ? (", " + describe(error)).c_str() : "", instead);
  return true;
}

}  // namespace

Devices::Devices(bool use_hardware, std::string out_dir, const std::string& window_title)
    : out_dir_(std::move(out_dir)),
      camera_(make(qavra_video_apple_create_avfoundation_vin, qavra_video_vin_destroy, "make a camera")),
      microphone_(make(qavra_audio_apple_create_audio_toolbox_ain, qavra_audio_ain_destroy, "make a microphone")),
      speaker_(make(qavra_audio_apple_create_audio_queue_aout, qavra_audio_aout_destroy, "make a speaker")),
      screen_(make(qavra_video_apple_create_core_video_vout, qavra_video_vout_destroy, "make a window")) {
  // Set before the trial below, which opens the window for the first time.
  const QavraVideoAppleCoreVideoVoutOptions window{.window_title = window_title.c_str(),
                                                   .placement = QAVRA_VIDEO_APPLE_VOUT_PLACEMENT_LEFT};
  check(qavra_video_apple_core_video_vout_set_options(screen(), &window), "set up the window");

  // The camera object stays; the variable asks for the pattern. The final 1 replaces a value
  // already in the environment.
  if (is_missing(use_hardware, camera(), "camera", "sending a test pattern")) setenv("QAVRA_CAMERA", "pattern", 1);
  // Call takes the null microphone as its sign to send the tone.
  if (is_missing(use_hardware, microphone(), "microphone", "sending a tone")) microphone_.reset();
  if (is_missing(use_hardware, speaker(), "speaker",
                 out_dir_.empty() ? "sound is dropped" : "sound goes to audio.wav")) {
    const QavraAudioAoutCallbacks callbacks{.on_frame = on_sound, .user_data = this};
    // The assignment also destroys the speaker that failed its trial.
    speaker_ = make([&](auto** out) { return qavra_audio_aout_create_callback(&callbacks, out); },
                    qavra_audio_aout_destroy, "make a speaker");
  }
  if (is_missing(use_hardware, screen(), "window",
                 out_dir_.empty() ? "pictures are dropped" : "pictures go to snapshot.jpg")) {
    const QavraVideoVoutCallbacks callbacks{.on_frame = on_picture, .user_data = this};
    screen_ = make([&](auto** out) { return qavra_video_vout_create_callback(&callbacks, out); },
                   qavra_video_vout_destroy, "make a screen");
  }
}

void Devices::on_sound(QavraAudioAout*, const QavraAudioPcmFrame* frame, void* self) {
  Devices& devices = *static_cast<Devices*>(self);
  // The limit is checked before a whole frame is added, so the last one may run past it.
  if (devices.out_dir_.empty() || devices.sound_.size() >= kMaxSavedSamples) return;
  devices.sound_format_ = frame->format;
  // Bytes become samples: a frame of 640 bytes adds 320.
  devices.sound_.insert(devices.sound_.end(), frame->data, frame->data + frame->size_bytes / sizeof(int16_t));
}

void Devices::on_picture(QavraVideoVout*, const QavraVideoPixelFrame* frame, void* self) {
  Devices& devices = *static_cast<Devices*>(self);
  // Pictures 0, 30, 60 and so on are saved, each over the one before.
  if (devices.out_dir_.empty() || devices.pictures_++ % kPicturesPerSnapshot != 0) return;
  if (const QavraError error = qavra_video_snapshot_export_jpeg(frame, (devices.out_dir_ + "/snapshot.jpg").c_str())) {
    std::fprintf(stderr, "qavra-call: cannot save a snapshot: %s\n", describe(error).c_str());
  }
}

void Devices::save_sound() const {
  // Nothing was collected if the real speaker played or there is no out_dir; then no file is made.
  if (sound_.empty()) return;
  const auto bytes = static_cast<uint32_t>(sound_.size() * sizeof(int16_t));
  const uint32_t rate = sound_format_.sample_rate_hz;
  const auto channels = static_cast<uint16_t>(sound_format_.channels);
  const auto frame_bytes = static_cast<uint16_t>(channels * sizeof(int16_t));

  std::ofstream file(out_dir_ + "/audio.wav", std::ios::binary);
  // Writes each number at the width of its type, in the machine's byte order, which must be
  // little-endian for WAV. An argument of the wrong type would shift all the fields after it.
  const auto put = [&](auto... numbers) { (file.write(reinterpret_cast<const char*>(&numbers), sizeof numbers), ...); };
  file << "RIFF";
  // The RIFF size leaves out its own 8 bytes of the 44-byte header: a second of 16000 Hz mono
  // gives 32000 + 36.
  put(bytes + 36);
  file << "WAVEfmt ";
  // A 16-byte format block, where 1 means PCM. For 16000 Hz mono the byte rate is 32000 and a
  // frame has 2 bytes.
  put(uint32_t{16}, uint16_t{1}, channels, rate, rate * frame_bytes, frame_bytes, uint16_t{16});
  file << "data";
  put(bytes);
  file.write(reinterpret_cast<const char*>(sound_.data()), bytes);
  // Closing flushes what is still buffered, so the check below also catches a write that fails
  // only then, as well as a file that did not open.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + out_dir_ + "/audio.wav");
}
