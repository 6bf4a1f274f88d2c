/*
 * The audio processor: echo cancellation, noise suppression and gain control on mono 16-bit sound.
 *
 * It needs no qavra_init. Calls on one processor may come from any thread and are serialised; destroy must come last. A
 * NULL argument gives QAVRA_ERROR_INVALID_ARGUMENT.
 */
#ifndef QAVRA_AUDIO_PROCESSOR_H
#define QAVRA_AUDIO_PROCESSOR_H

#include <qavra/error.h>
#include <qavra/media.h>

QAVRA_BEGIN_DECLS

typedef struct QavraAudioProcessor QavraAudioProcessor;

/** Levels are 0 (off), 1 (low), 2 (moderate) and 3 (high); any other value acts as 2. */
typedef struct QavraAudioProcessorConfig {
  uint32_t sample_rate; /**< 8000 or 16000. */
  /**
   * Non-zero turns echo cancellation on. Only the processor of a running audio uplink hears the speaker, and only while
   * that plays mono sound at the same rate.
   */
  int32_t aec_mode;
  int32_t ans_level; /**< Noise suppression; 3 adds a high-pass filter. */
  int32_t agc_level; /**< Adaptive gain control. */
} QavraAudioProcessorConfig;

/**
 * Creates a processor, which the caller destroys. QAVRA_ERROR_INVALID_ARGUMENT for an unsupported rate,
 * QAVRA_ERROR_AUDIO_PROCESSING_INITIALIZATION_FAILED when it cannot be set up.
 */
QAVRA_API QavraError qavra_audio_processor_create(const QavraAudioProcessorConfig* config,
                                                  QavraAudioProcessor** out_processor);

/** Frees the processor. Accepts NULL. */
QAVRA_API void qavra_audio_processor_destroy(QavraAudioProcessor* processor);

/**
 * Changes the rate and the levels from the next block on. QAVRA_ERROR_AUDIO_PROCESSING_STATE_INVALID after a failed
 * reset.
 */
QAVRA_API QavraError qavra_audio_processor_set_config(QavraAudioProcessor* processor,
                                                      const QavraAudioProcessorConfig* config);

/**
 * Processes one or more whole 10 ms blocks of mono sound at the processor's rate. The caller sets `out->data` and
 * `out->size_bytes` to a buffer at least as large as the input, which may be the input's own; the call fills the buffer
 * and the rest of `out`. QAVRA_ERROR_INVALID_ARGUMENT for any other input, QAVRA_ERROR_AUDIO_PROCESSING_STATE_INVALID
 * after a failed reset, QAVRA_ERROR_AUDIO_PROCESSING_PROCESS_FAILED when processing fails.
 */
QAVRA_API QavraError qavra_audio_processor_process(QavraAudioProcessor* processor, const QavraAudioPcmFrame* in,
                                                   QavraAudioPcmFrame* out);

/**
 * Forgets what the processor has learnt of echo, noise and level, and keeps its configuration. After
 * QAVRA_ERROR_AUDIO_PROCESSING_INITIALIZATION_FAILED it is unusable until a reset succeeds.
 */
QAVRA_API QavraError qavra_audio_processor_reset(QavraAudioProcessor* processor);

QAVRA_END_DECLS

#endif /* QAVRA_AUDIO_PROCESSOR_H */
