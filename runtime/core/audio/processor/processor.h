#pragma once

#include <qavra/audio_processor.h>

#include <memory>
#include <mutex>

#include "audio/format.h"
#include "audio/processor/audio_processing_apm.h"
#include "foundation/in_flight.h"
#include "foundation/logger.h"

/// What the processor's handle stands for. The capture thread, the speaker's thread and the owner all meet here.
struct QavraAudioProcessor {
  std::mutex mutex;  // A leaf: guards the next two fields and every call into the instance.
  QavraAudioProcessorConfig config{};
  std::unique_ptr<qavra::audio::Apm> apm;  // Empty after a failed reset.

  qavra::InFlight reference_pushes;  // The threads that found this processor in the active slot.
};

namespace qavra::audio::processor {

inline constexpr Logger kLog{"audio_apm"};

inline bool is_mono_frame(const QavraAudioPcmFrame* frame) {
  return qavra_audio_is_valid_pcm_frame(frame) && frame->format.channels == 1;
}

/// Whether a valid frame is a number of whole 10 ms blocks. Logs under `event` if not.
inline bool check_whole_blocks(const char* event, const QavraAudioPcmFrame& frame) {
  const uint32_t block = qavra_audio_block_samples_for_format(&frame.format);
  if (frame.samples_per_channel % block == 0) return true;
  kLog.error("[%s] failed reason=invalid_block sample_rate=%u samples=%u expected=%u", event,
             frame.format.sample_rate_hz, frame.samples_per_channel, block);
  return false;
}

}  // namespace qavra::audio::processor
