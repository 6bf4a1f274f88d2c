/*
 * The audio uplink: processes and encodes what an ain captures, on that device's thread. <qavra/uplink.h> has the
 * threading rules.
 */
#ifndef QAVRA_UPLINK_AUDIO_H
#define QAVRA_UPLINK_AUDIO_H

#include <qavra/audio_device.h>
#include <qavra/uplink.h>

QAVRA_BEGIN_DECLS

typedef struct QavraMediaUplinkAudio QavraMediaUplinkAudio;

/** By default G.711 A-law, 8000 Hz, mono, unprocessed. The last three are those of QavraAudioProcessorConfig. */
typedef struct QavraMediaUplinkAudioOptions {
  QavraMediaCodec codec; /**< G711A (also for 0), AAC or PCM. */
  QavraAudioFormat format;
  uint32_t aec_mode; /**< One uplink at a time can cancel echo. */
  uint32_t agc_level;
  uint32_t ans_level;
} QavraMediaUplinkAudioOptions;

typedef struct QavraMediaUplinkAudioObserver {
  /** Required. Runs on the device's thread or on the one that starts or stops the uplink. */
  void (*on_state_changed)(QavraMediaUplinkAudio* uplink, QavraMediaUplinkState state, QavraError error,
                           void* user_data);
} QavraMediaUplinkAudioObserver;

typedef struct QavraMediaUplinkAudioSink {
  /** Required. A frame holds 10 ms, or 1024 samples per channel of AAC, and is valid only during the call. */
  void (*on_encoded_frame)(QavraMediaUplinkAudio* uplink, const QavraAudioEncodedFrame* frame, void* user_data);
} QavraMediaUplinkAudioSink;

/** Creates a stopped uplink, or gives QAVRA_ERROR_MEDIA_UPLINK_CREATE_FAILED and leaves the out pointer NULL. */
QAVRA_API QavraError qavra_media_uplink_audio_create(QavraMediaUplinkAudio** out_uplink);

/** Stops and frees the uplink. Accepts NULL. */
QAVRA_API void qavra_media_uplink_audio_destroy(QavraMediaUplinkAudio* uplink);

/** Borrows the device, across stop and start. A running uplink keeps the one that it opened until stop. */
QAVRA_API QavraError qavra_media_uplink_audio_set_ain(QavraMediaUplinkAudio* uplink, QavraAudioAin* ain);

/** Borrows a PTS source to stamp with. NULL goes back to the uplink's own timeline. */
QAVRA_API QavraError qavra_media_uplink_audio_set_pts_source(QavraMediaUplinkAudio* uplink,
                                                             QavraMediaPtsTimeline* pts_source);

/**
 * Copies the options. The codec, and whether to process at all, change with the next block; the rest with the next
 * start. QAVRA_ERROR_AUDIO_PROCESSING_CONFIGURATION_FAILED for processing of anything but mono.
 */
QAVRA_API QavraError qavra_media_uplink_audio_set_options(QavraMediaUplinkAudio* uplink,
                                                          const QavraMediaUplinkAudioOptions* options);

/** Borrows the record until it is replaced or cleared. */
QAVRA_API QavraError qavra_media_uplink_audio_set_sink(QavraMediaUplinkAudio* uplink,
                                                       const QavraMediaUplinkAudioSink* sink, void* user_data);

/** Waits for a call of the sink that is running on another thread. Without a sink, captured sound is dropped. */
QAVRA_API QavraError qavra_media_uplink_audio_clear_sink(QavraMediaUplinkAudio* uplink);

/** Borrows the record until it is replaced or cleared. */
QAVRA_API QavraError qavra_media_uplink_audio_set_observer(QavraMediaUplinkAudio* uplink,
                                                           const QavraMediaUplinkAudioObserver* observer,
                                                           void* user_data);

/** Waits for a call of the observer that is running on another thread. */
QAVRA_API QavraError qavra_media_uplink_audio_clear_observer(QavraMediaUplinkAudio* uplink);

/**
 * Opens the device and reports RUNNING. QAVRA_ERROR_INVALID_ARGUMENT when running already, QAVRA_ERROR_NOT_BOUND
 * without an ain, QAVRA_ERROR_IN_USE from the sink of a run that is being stopped. These are also reported as FAILED:
 * the errors of the processor and the device, and QAVRA_ERROR_AUDIO_PROCESSING_CONFIGURATION_FAILED while another
 * uplink cancels echo.
 */
QAVRA_API QavraError qavra_media_uplink_audio_start(QavraMediaUplinkAudio* uplink);

/**
 * Closes the device and reports STOPPED. Succeeds without a report when not running. On the device's own thread the
 * close completes just after the callback has returned; opening or destroying the device waits for it.
 */
QAVRA_API QavraError qavra_media_uplink_audio_stop(QavraMediaUplinkAudio* uplink);

QAVRA_END_DECLS

#endif /* QAVRA_UPLINK_AUDIO_H */
