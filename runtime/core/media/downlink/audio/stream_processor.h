#pragma once

#include <qavra/audio_processor.h>
#include <qavra/downlink_audio.h>

#include "foundation/ownership.h"
#include "media/downlink/audio/decoded_queue.h"

namespace qavra::media {

/// Runs gain control and noise suppression over blocks of any length. The processor takes only multiples of 10 ms, so
/// the rest of each block is carried over to the front of the next. The decode worker owns it.
class DownlinkAudioStreamProcessor {
 public:
  /// Stays disabled when the options ask for nothing. AUDIO_PROCESSING_CONFIGURATION_FAILED for anything but mono.
  QavraError open(const QavraAudioFormat& format, const QavraMediaDownlinkAudioOptions& options);
  bool enabled() const { return processor_ != nullptr; }

  /// Leaves the block empty if all of it had to be carried over.
  QavraError process(DownlinkAudioDecodedBlock& block);

  bool carries_samples() const { return !carried_.samples.empty(); }
  /// Gives what is carried, when no block is left to complete it.
  QavraError flush(DownlinkAudioDecodedBlock& block);

 private:
  QavraError process_in_place(DownlinkAudioDecodedBlock& block);

  Owned<QavraAudioProcessor, qavra_audio_processor_destroy> processor_;
  DownlinkAudioDecodedBlock carried_;
};

}  // namespace qavra::media
