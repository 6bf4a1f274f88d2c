/*
 * The audio downlink: plays one stream of encoded frames through an aout. <qavra/downlink.h> has the threading rules.
 *
 * Create it, set an aout, start it and submit frames. The first frame opens the device in that frame's format, and
 * sound begins once 40 ms are decoded (at once with NO_BUFFER).
 */
#ifndef QAVRA_DOWNLINK_AUDIO_H
#define QAVRA_DOWNLINK_AUDIO_H

#include <qavra/audio_device.h>
#include <qavra/downlink.h>

QAVRA_BEGIN_DECLS

typedef struct QavraMediaDownlinkAudio QavraMediaDownlinkAudio;

typedef struct QavraMediaDownlinkAudioObserver {
  /** Required. Runs on the decode thread, the device's thread or the thread that stops the downlink. */
  void (*on_state_changed)(QavraMediaDownlinkAudio* downlink, QavraMediaDownlinkState state, QavraError error,
                           void* user_data);
} QavraMediaDownlinkAudioObserver;

/** The levels are those of QavraAudioProcessorConfig. With either on, a stream that is not mono fails. */
typedef struct QavraMediaDownlinkAudioOptions {
  uint32_t volume; /**< In percent, by default 100; more acts as 100. */
  uint32_t agc_level;
  uint32_t ans_level;
} QavraMediaDownlinkAudioOptions;

/** The rates are those of the last complete window of at least 5 s. */
typedef struct QavraMediaDownlinkAudioMetricsSnapshot {
  QavraMediaDownlinkStutterMetricsSnapshot stutter;
  uint64_t pending_undecoded_ms; /**< Known only for G.711 and PCM. */
  uint64_t pending_decoded_ms;
  double input_bitrate_kbps;
  double input_packet_rate;
  double render_callback_rate;
  uint32_t rate_window_duration_ms;
  QavraMediaDownlinkLocalLatencyMetricsSnapshot local_latency;
} QavraMediaDownlinkAudioMetricsSnapshot;

/** Describes the last frame that was accepted. All 0 before the first, and after stop. */
typedef struct QavraMediaDownlinkAudioDebugSnapshot {
  QavraMediaCodec codec;
  QavraAudioFormat format;
} QavraMediaDownlinkAudioDebugSnapshot;

/** Creates a stopped downlink with one reference, or leaves the out pointer NULL. */
QAVRA_API QavraError qavra_media_downlink_audio_create(QavraMediaDownlinkAudio** out_downlink);

/** Adds a reference and returns its argument. Accepts NULL. */
QAVRA_API QavraMediaDownlinkAudio* qavra_media_downlink_audio_retain(QavraMediaDownlinkAudio* downlink);

/** Drops a reference; the last one stops and frees the downlink. Accepts NULL. */
QAVRA_API void qavra_media_downlink_audio_release(QavraMediaDownlinkAudio* downlink);

/** The same as release. */
QAVRA_API void qavra_media_downlink_audio_destroy(QavraMediaDownlinkAudio* downlink);

/** Borrows the device, across stop and start. One that the downlink has opened already stays in use until stop. */
QAVRA_API QavraError qavra_media_downlink_audio_set_aout(QavraMediaDownlinkAudio* downlink, QavraAudioAout* aout);

/** Copies the options. They take effect when the device is next opened. */
QAVRA_API QavraError qavra_media_downlink_audio_set_options(QavraMediaDownlinkAudio* downlink,
                                                            const QavraMediaDownlinkAudioOptions* options);

/** Copies the options for the next start. QAVRA_ERROR_IN_USE while running. */
QAVRA_API QavraError qavra_media_downlink_audio_set_buffer_options(QavraMediaDownlinkAudio* downlink,
                                                                   const QavraOutputBufferOptions* options);

/** Borrows the record until it is replaced or cleared. */
QAVRA_API QavraError qavra_media_downlink_audio_set_observer(QavraMediaDownlinkAudio* downlink,
                                                             const QavraMediaDownlinkAudioObserver* observer,
                                                             void* user_data);

/** Waits for a call of the observer that is running on another thread. */
QAVRA_API QavraError qavra_media_downlink_audio_clear_observer(QavraMediaDownlinkAudio* downlink);

/**
 * QAVRA_ERROR_INVALID_ARGUMENT when running already, QAVRA_ERROR_NOT_BOUND without an aout, QAVRA_ERROR_IN_USE from a
 * callback of a run that is being stopped.
 */
QAVRA_API QavraError qavra_media_downlink_audio_start(QavraMediaDownlinkAudio* downlink);

/**
 * Discards what is queued, closes the device, ends a raw dump and reports STOPPED. Video that followed this downlink
 * goes on by its own clock. Succeeds without a report when not running.
 *
 * From a callback of the downlink or of its device, the close completes just after that callback has returned; opening
 * or destroying the device waits for it.
 */
QAVRA_API QavraError qavra_media_downlink_audio_stop(QavraMediaDownlinkAudio* downlink);

/**
 * Queues a copy of the frame, and waits for neither the decoder nor the device. While stopped it drops the frame and
 * succeeds.
 *
 *   QAVRA_ERROR_INVALID_ARGUMENT           an invalid frame, or another format than the device was opened in
 *   QAVRA_ERROR_ALREADY_STOPPED            after the end of the stream
 *   QAVRA_ERROR_MEDIA_DOWNLINK_QUEUE_FULL  2048 frames are waiting; only this one is lost
 *   the error of a failed device open      until the next start
 */
QAVRA_API QavraError qavra_media_downlink_audio_submit_frame(QavraMediaDownlinkAudio* downlink,
                                                             const QavraAudioEncodedFrame* frame);

/** Plays what is queued to its end, then silence until stop. QAVRA_ERROR_NOT_STARTED when not running. */
QAVRA_API QavraError qavra_media_downlink_audio_signal_end_of_stream(QavraMediaDownlinkAudio* downlink);

/** The time just after the last sample that the device was given, or -1. */
QAVRA_API QavraError qavra_media_downlink_audio_get_current_pts(QavraMediaDownlinkAudio* downlink, int64_t* out_pts_us);

/**
 * Writes the payloads that are submitted from now on to files in the log directory. `prefix` must be a plain file name.
 * QAVRA_ERROR_DUMP_ALREADY_ACTIVE, QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE, QAVRA_ERROR_MEDIA_RAW_DUMP_FAILED.
 */
QAVRA_API QavraError qavra_media_downlink_audio_start_raw_dump(QavraMediaDownlinkAudio* downlink, const char* prefix);

/**
 * Succeeds without a dump too. QAVRA_ERROR_FILE_WRITE_FAILED when frames could not be written since the dump began, as
 * on a full disk or when its directory was deleted: the dump then ended at the first of them, which an ERROR line
 * said. The downlink plays on, and its state is left as it is.
 */
QAVRA_API QavraError qavra_media_downlink_audio_stop_raw_dump(QavraMediaDownlinkAudio* downlink);

/** After stop it still shows the last session. */
QAVRA_API QavraError qavra_media_downlink_audio_get_metrics_snapshot(
    QavraMediaDownlinkAudio* downlink, QavraMediaDownlinkAudioMetricsSnapshot* out_snapshot);

/** Begins a new stutter and latency session. Accepts NULL. */
QAVRA_API void qavra_media_downlink_audio_reset_metrics_session(QavraMediaDownlinkAudio* downlink);

/** Tells what is being received. */
QAVRA_API QavraError qavra_media_downlink_audio_get_debug_snapshot(QavraMediaDownlinkAudio* downlink,
                                                                   QavraMediaDownlinkAudioDebugSnapshot* out_snapshot);

QAVRA_END_DECLS

#endif /* QAVRA_DOWNLINK_AUDIO_H */
