/*
 * Outputs play what a peer sends: each the audio or the video of one stream of one connection.
 *
 * Video is played in step with the audio output that has the same stream id of the same connection, in whichever order
 * the two are attached, and again after the audio output is detached and attached anew.
 *
 * A stream id stands for both directions. When the peer unsubscribes from a stream, the local output on that id sees
 * the end of its stream too, and plays again only once it is detached and attached anew. And detaching an output stops
 * what a local input sends on that id, until the peer subscribes to it or the input is attached or started again. Give
 * each direction an id of its own to keep them apart.
 *
 * Threads. Any thread may call these functions; destroy comes last. Observers run on the output's own threads, on its
 * device's, on the network thread, or inside the call that causes them, and may call the library. A detach waits for
 * them, so an observer must not disconnect or destroy a connection whose own callbacks detach the output. Their records
 * are copied, and any slot may be NULL.
 */
#ifndef QAVRA_OUTPUT_H
#define QAVRA_OUTPUT_H

#include <qavra/audio_device.h>
#include <qavra/connection.h>
#include <qavra/downlink_audio.h>
#include <qavra/downlink_video.h>
#include <qavra/video_io.h>

QAVRA_BEGIN_DECLS

typedef struct QavraAudioOutput QavraAudioOutput;
typedef struct QavraVideoOutput QavraVideoOutput;

typedef uint32_t QavraAudioOutputState;
typedef uint32_t QavraVideoOutputState;
enum {
  QAVRA_OUTPUT_STATE_IDLE = 0,
  QAVRA_OUTPUT_STATE_BUFFERING = 1, /**< Also, with an error, the first two times that decoding fails. */
  QAVRA_OUTPUT_STATE_RENDERING = 2,
  QAVRA_OUTPUT_STATE_FAILED = 3
};

/*
 * What both kinds have:
 *
 * create              Makes an output, which the application destroys. Errors: NOT_INITIALIZED.
 * destroy             Detaches the output and frees it. No callback starts afterwards, and its device is the
 *                     application's again. NULL is ignored.
 * set_observer        NULL clears it. The application releases the message of on_error, whose text is always NULL.
 * set_buffer_options  Errors: INVALID_ARGUMENT for a maximum below 1 ms or with NO_BUFFER; IN_USE while attached.
 * attach              Plays a stream of a connection, in place of the one that the output had. An output of the same
 *                     kind that had the stream loses it. Errors: ALREADY_DESTROYED.
 * detach              Stops playing. It succeeds also when the output is not attached.
 * start_raw_dump      Writes the received frames to files beside the log, which an export or upload takes along.
 *                     Errors: NOT_BOUND, also on stream 0; DUMP_ALREADY_ACTIVE; DUMP_ROOT_UNAVAILABLE without log
 *                     files; INVALID_ARGUMENT if the peer's id cannot be part of a file name.
 * stop_raw_dump       Errors: NOT_BOUND; FILE_WRITE_FAILED when frames could not be written, as on a full disk. The
 *                     dump then ended at the first of them, which an ERROR line said, while playing went on.
 * get_snapshot, get_debug_snapshot
 *                     After a detach they give the last values.
 * reset_session       Counts the metrics from now on.
 *
 * The other setters refuse an attached output too, each with a code of its own.
 */

/* Audio */

typedef struct QavraAudioOutputOptions {
  uint32_t volume;    /**< Percent, at most 100. 0: 100. */
  uint32_t agc_level; /**< Gain control, from 0 (off) to 3. This and the next apply to mono streams only. */
  uint32_t ans_level; /**< Noise suppression, from 0 (off) to 3. */
} QavraAudioOutputOptions;

typedef struct QavraAudioOutputObserver {
  void (*on_state)(QavraAudioOutput* output, QavraAudioOutputState state, void* user_data);
  void (*on_error)(QavraAudioOutput* output, QavraError error, QavraOwnedString* message, void* user_data);
} QavraAudioOutputObserver;

typedef QavraMediaDownlinkAudioMetricsSnapshot QavraAudioOutputMetricsSnapshot;

/** Of the last frame received. */
typedef struct QavraAudioOutputDebugSnapshot {
  QavraMediaCodec codec;
  uint32_t sample_rate;
  uint32_t channels;
} QavraAudioOutputDebugSnapshot;

QAVRA_API QavraError qavra_audio_output_create(QavraAudioOutput** out_output);
QAVRA_API void qavra_audio_output_destroy(QavraAudioOutput* output);
QAVRA_API QavraError qavra_audio_output_set_observer(QavraAudioOutput* output, const QavraAudioOutputObserver* observer,
                                                     void* user_data);
/** The device is borrowed, and opened in the format of the first frame. Errors: INVALID_ARGUMENT while attached. */
QAVRA_API QavraError qavra_audio_output_set_aout(QavraAudioOutput* output, QavraAudioAout* aout);
/** Errors: INVALID_ARGUMENT while attached. */
QAVRA_API QavraError qavra_audio_output_set_options(QavraAudioOutput* output, const QavraAudioOutputOptions* options);
QAVRA_API QavraError qavra_audio_output_set_buffer_options(QavraAudioOutput* output,
                                                           const QavraOutputBufferOptions* options);
QAVRA_API QavraError qavra_audio_output_attach(QavraAudioOutput* output, QavraConn* conn, uint8_t stream_id);
QAVRA_API QavraError qavra_audio_output_detach(QavraAudioOutput* output);
QAVRA_API QavraError qavra_audio_output_start_raw_dump(QavraAudioOutput* output);
QAVRA_API QavraError qavra_audio_output_stop_raw_dump(QavraAudioOutput* output);
QAVRA_API QavraError qavra_audio_output_get_debug_snapshot(QavraAudioOutput* output,
                                                           QavraAudioOutputDebugSnapshot* out_snapshot);
QAVRA_API QavraError qavra_metrics_audio_output_get_snapshot(QavraAudioOutput* output,
                                                             QavraAudioOutputMetricsSnapshot* out_snapshot);
QAVRA_API QavraError qavra_metrics_audio_output_reset_session(QavraAudioOutput* output);

/* Video */

typedef struct QavraVideoOutputOptions {
  QavraVideoDecoderPreference decoder_preference;
} QavraVideoOutputOptions;

typedef struct QavraVideoOutputObserver {
  void (*on_state)(QavraVideoOutput* output, QavraVideoOutputState state, void* user_data);
  void (*on_output_size)(QavraVideoOutput* output, uint32_t width, uint32_t height, void* user_data);
  void (*on_error)(QavraVideoOutput* output, QavraError error, QavraOwnedString* message, void* user_data);
} QavraVideoOutputObserver;

/** The connect attempt that the output has seen, and then the fields of QavraMediaDownlinkVideoMetricsSnapshot. */
typedef struct QavraVideoOutputMetricsSnapshot {
  uint32_t conn_attempted;
  uint32_t conn_connected;
  uint32_t startup_input;
  uint32_t startup_decoded;
  uint32_t startup_rendered;
  uint64_t connect_started_ms;
  uint64_t connected_at_ms;
  uint64_t first_input_monotonic_ms;
  uint64_t first_decoded_monotonic_ms;
  uint64_t first_rendered_monotonic_ms;
  QavraMediaDownlinkStutterMetricsSnapshot stutter;
  uint64_t pending_undecoded_ms;
  uint64_t pending_decoded_ms;
  double input_bitrate_kbps;
  double input_fps;
  double decoded_fps;
  double render_fps;
  uint32_t rate_window_duration_ms;
  QavraMediaDownlinkLocalLatencyMetricsSnapshot local_latency;
} QavraVideoOutputMetricsSnapshot;

typedef QavraMediaDownlinkVideoDebugSnapshot QavraVideoOutputDebugSnapshot;

QAVRA_API QavraError qavra_video_output_create(QavraVideoOutput** out_output);
QAVRA_API void qavra_video_output_destroy(QavraVideoOutput* output);
QAVRA_API QavraError qavra_video_output_set_observer(QavraVideoOutput* output, const QavraVideoOutputObserver* observer,
                                                     void* user_data);
/** Errors: ALREADY_BOUND while attached. */
QAVRA_API QavraError qavra_video_output_set_options(QavraVideoOutput* output, const QavraVideoOutputOptions* options);
/** Also IN_USE while the output is a preview. */
QAVRA_API QavraError qavra_video_output_set_buffer_options(QavraVideoOutput* output,
                                                           const QavraOutputBufferOptions* options);
/** Also VIDEO_PREVIEW_IN_USE while the output is a preview. */
QAVRA_API QavraError qavra_video_output_attach(QavraVideoOutput* output, QavraConn* conn, uint8_t stream_id);
QAVRA_API QavraError qavra_video_output_detach(QavraVideoOutput* output);

/**
 * Sets the device that shows the pictures, at any time; NULL removes it. The device is borrowed, and the one before it
 * is the application's again when this returns. Errors: INVALID_ARGUMENT while the output is a preview.
 */
QAVRA_API QavraError qavra_video_output_attach_view(QavraVideoOutput* output, QavraVideoVout* vout);
QAVRA_API QavraError qavra_video_output_detach_view(QavraVideoOutput* output);

QAVRA_API QavraError qavra_video_output_start_raw_dump(QavraVideoOutput* output);
QAVRA_API QavraError qavra_video_output_stop_raw_dump(QavraVideoOutput* output);
QAVRA_API QavraError qavra_video_output_get_debug_snapshot(QavraVideoOutput* output,
                                                           QavraVideoOutputDebugSnapshot* out_snapshot);
QAVRA_API QavraError qavra_metrics_video_output_get_snapshot(QavraVideoOutput* output,
                                                             QavraVideoOutputMetricsSnapshot* out_snapshot);
QAVRA_API QavraError qavra_metrics_video_output_reset_session(QavraVideoOutput* output);

QAVRA_END_DECLS

#endif /* QAVRA_OUTPUT_H */
