#pragma once

#include <qavra/audio_processor.h>

#include <memory>
#include <span>

namespace webrtc {
class AudioProcessing;
}

namespace qavra::audio {

/// One instance of the webrtc-audio-processing library, for mono 16-bit sound. Not synchronised.
class Apm {
 public:
  /// Empty when the library gives no instance.
  static std::unique_ptr<Apm> create(const QavraAudioProcessorConfig& config);

  explicit Apm(std::unique_ptr<webrtc::AudioProcessing> library);
  ~Apm();

  /// Keeps what has been learnt, unless the rate changes.
  void configure(const QavraAudioProcessorConfig& config);

  // Both take whole 10 ms blocks, and give 0 or the library's first error.

  /// Cleans captured sound. `out` may be `in`.
  int process_capture(std::span<const int16_t> in, std::span<int16_t> out);
  /// Tells the echo canceller what is being played.
  int process_render(std::span<const int16_t> in);

 private:
  const std::unique_ptr<webrtc::AudioProcessing> library_;
  uint32_t sample_rate_ = 0;
};

}  // namespace qavra::audio
