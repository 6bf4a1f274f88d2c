/// How an echo canceller hears the speaker. One processor in the process can be the active one: the uplink that
/// cancels echo puts its own into that slot, and the speaker pushes all it plays to whichever is there.
#pragma once

#include <qavra/audio_processor.h>

namespace qavra::audio {

enum ReferenceResult : int {
  kReferenceOk = 0,
  kReferenceInvalid = 1,      // A NULL processor, or a frame that is not whole mono blocks at the processor's rate.
  kReferenceUnavailable = 2,  // The slot is another's, or has nobody to push to.
  kReferenceFailed = 3,
};

}  // namespace qavra::audio

extern "C" {

qavra::audio::ReferenceResult qavra_audio_processor_internal_set_active(QavraAudioProcessor* processor);

/// Empties the slot if `processor` holds it. Destroying a processor does this too.
qavra::audio::ReferenceResult qavra_audio_processor_internal_clear_active(QavraAudioProcessor* processor);

qavra::audio::ReferenceResult qavra_audio_processor_internal_push_render_frame(QavraAudioProcessor* processor,
                                                                               const QavraAudioPcmFrame* frame);
qavra::audio::ReferenceResult qavra_audio_processor_internal_push_active_render_frame(const QavraAudioPcmFrame* frame);
}
