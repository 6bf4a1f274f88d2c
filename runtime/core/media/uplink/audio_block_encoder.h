#pragma once

#include <vector>

#include "audio/codec/codecs.h"

namespace qavra::media {

/// Turns the captured blocks of one run into encoded frames: one for each block, or for AAC one for every 1024 samples.
/// The capture thread owns it.
class AudioBlockEncoder {
 public:
  struct Output {
    QavraAudioEncodedFrame frame{};  // Empty while AAC gathers samples. Its bytes last until the next call.
    bool lead_in = false;            // AAC's first frame, which is timed before the first captured sample.
  };

  /// The frame carries the capture time of the sound that it decodes to. Errors: AUDIO_ENCODER_RUNTIME_FAILED.
  QavraError encode(QavraMediaCodec codec, const QavraAudioPcmFrame& block, Output& out);

 private:
  struct AacStream {
    QavraAudioFormat format{};
    audio::AacEncoder encoder;
    std::vector<int16_t> gathered;
    bool has_begun = false;
  };

  QavraError encode_aac(const QavraAudioPcmFrame& block, Output& out);
  QavraError encode_g711a(const QavraAudioPcmFrame& block, Output& out);

  AacStream aac_;
  std::vector<uint8_t> bytes_;
};

}  // namespace qavra::media
