/*
 * The video downlink: shows one stream of encoded frames on a vout. <qavra/downlink.h> has the threading rules; the
 * vout's callback may call the downlink just as the observer may.
 *
 * Create it, start it, submit frames, and set a vout at any time. Decoding begins at the first key frame, and the first
 * picture that is due opens the vout in that picture's size.
 */
#ifndef QAVRA_DOWNLINK_VIDEO_H
#define QAVRA_DOWNLINK_VIDEO_H

#include <qavra/downlink_audio.h>
#include <qavra/video_io.h>

QAVRA_BEGIN_DECLS

typedef struct QavraMediaDownlinkVideo QavraMediaDownlinkVideo;

/** Both run on the decode thread, the render thread, or a thread that submits to the downlink or stops it. */
typedef struct QavraMediaDownlinkVideoObserver {
  /** Required. BUFFERING means that nothing has been shown for 2 s, for lack of pictures or of a vout. */
  void (*on_state_changed)(QavraMediaDownlinkVideo* downlink, QavraMediaDownlinkState state, QavraError error,
                           void* user_data);
  /** Optional. */
  void (*on_output_size_changed)(QavraMediaDownlinkVideo* downlink, uint32_t width, uint32_t height, void* user_data);
} QavraMediaDownlinkVideoObserver;

typedef struct QavraMediaDownlinkVideoOptions {
  /**
   * The hardware decoder takes H.264 and H.265, and needs the output of <qavra/video_apple.h>. AUTO, the default, uses
   * it where it works and decodes in software otherwise; HARDWARE fails instead.
   */
  QavraVideoDecoderPreference decoder_preference;
} QavraMediaDownlinkVideoOptions;

/** The rates are those of the last complete window of at least 5 s. */
typedef struct QavraMediaDownlinkVideoMetricsSnapshot {
  uint32_t startup_input; /**< These three are 1 once the first frame has come that far, and the next three say when. */
  uint32_t startup_decoded;
  uint32_t startup_rendered;
  uint64_t first_input_monotonic_ms;
  uint64_t first_decoded_monotonic_ms;
  uint64_t first_rendered_monotonic_ms;
  QavraMediaDownlinkStutterMetricsSnapshot stutter; /**< What a gap between pictures lasts beyond three usual ones. */
  uint64_t pending_undecoded_ms;
  uint64_t pending_decoded_ms;
  double input_bitrate_kbps;
  double input_fps;
  double decoded_fps;
  double render_fps;
  uint32_t rate_window_duration_ms;
  QavraMediaDownlinkLocalLatencyMetricsSnapshot local_latency;
} QavraMediaDownlinkVideoMetricsSnapshot;

typedef uint32_t QavraVideoDecoderBackend;
enum {
  QAVRA_VIDEO_DECODER_BACKEND_UNKNOWN = 0,
  QAVRA_VIDEO_DECODER_BACKEND_SOFTWARE = 1,
  QAVRA_VIDEO_DECODER_BACKEND_PLATFORM = 2
};

/** All but the preference is 0 before the first frame, and after stop. */
typedef struct QavraMediaDownlinkVideoDebugSnapshot {
  QavraMediaCodec codec;
  QavraVideoBitstreamFormat bitstream_format;
  uint32_t width;
  uint32_t height;
  QavraVideoDecoderPreference decoder_preference;
  QavraVideoDecoderBackend decoder_backend;
} QavraMediaDownlinkVideoDebugSnapshot;

/** Creates a stopped, self-timed downlink with one reference, or leaves the out pointer NULL. */
QAVRA_API QavraError qavra_media_downlink_video_create(QavraMediaDownlinkVideo** out_downlink);

/** Adds a reference and returns its argument. Accepts NULL. */
QAVRA_API QavraMediaDownlinkVideo* qavra_media_downlink_video_retain(QavraMediaDownlinkVideo* downlink);

/** Drops a reference; the last one stops and frees the downlink, and its followers time themselves. Accepts NULL. */
QAVRA_API void qavra_media_downlink_video_release(QavraMediaDownlinkVideo* downlink);

/** The same as release. */
QAVRA_API void qavra_media_downlink_video_destroy(QavraMediaDownlinkVideo* downlink);

/**
 * Borrows the device, across stop and start. With NULL the stream waits, and frames are refused once the buffer is
 * full. A vout that is open already is used as it is, and closed like any other.
 *
 * The pictures that waited for the former vout are discarded, and on return it is closed and no longer in use. From a
 * callback of the downlink or of its vout the close completes a moment later; opening or destroying the device waits
 * for it.
 */
QAVRA_API QavraError qavra_media_downlink_video_set_vout(QavraMediaDownlinkVideo* downlink, QavraVideoVout* vout);

/** Copies the options for the next start. QAVRA_ERROR_ALREADY_BOUND while running. */
QAVRA_API QavraError qavra_media_downlink_video_set_options(QavraMediaDownlinkVideo* downlink,
                                                            const QavraMediaDownlinkVideoOptions* options);

/**
 * Copies the options for the next start. The buffer never holds a picture back: its water mark only decides when the
 * clock runs fast to catch up. QAVRA_ERROR_IN_USE while running.
 */
QAVRA_API QavraError qavra_media_downlink_video_set_buffer_options(QavraMediaDownlinkVideo* downlink,
                                                                   const QavraOutputBufferOptions* options);

/** Borrows the record until it is replaced or cleared. */
QAVRA_API QavraError qavra_media_downlink_video_set_observer(QavraMediaDownlinkVideo* downlink,
                                                             const QavraMediaDownlinkVideoObserver* observer,
                                                             void* user_data);

/** Waits for a call of the observer that is running on another thread. */
QAVRA_API QavraError qavra_media_downlink_video_clear_observer(QavraMediaDownlinkVideo* downlink);

/**
 * Shows each picture when the sound of its time plays, however much later than the picture that sound comes, until
 * either downlink stops. Where the times of either jump (a step that their arrival does not make, such as a picture
 * 5 s ahead of the one before that came 33 ms earlier), the pictures keep to the sound they were with. Pictures wait
 * for the first sound for 1 s at the most. If there is none by then, or the sound ends or keeps a picture waiting for
 * 2 s, they go on by their own clock until the sound plays again within 1 s of them.
 */
QAVRA_API QavraError qavra_media_downlink_video_follow_audio(QavraMediaDownlinkVideo* downlink,
                                                             QavraMediaDownlinkAudio* audio);

/**
 * Shows each picture when `source` has shown one of that time; while `source` is stopped, pictures wait.
 * QAVRA_ERROR_INVALID_ARGUMENT when the downlink would come to follow itself.
 */
QAVRA_API QavraError qavra_media_downlink_video_follow_video(QavraMediaDownlinkVideo* downlink,
                                                             QavraMediaDownlinkVideo* source);

/**
 * Shows the next picture at once, and later ones by their distance from it. Where the pictures' times jump, either way,
 * that begins anew; what a stall held back is shown at once also where the times jump across it. A picture that comes
 * late is shown at once, and sets the pace for those after it; delay that all pictures of a second have waited is given
 * back at a tenth of the rate of play at the most.
 */
QAVRA_API QavraError qavra_media_downlink_video_use_self_timing(QavraMediaDownlinkVideo* downlink);

/**
 * Needs no vout. QAVRA_ERROR_INVALID_ARGUMENT when running already, QAVRA_ERROR_IN_USE from a callback of a run that is
 * being stopped.
 */
QAVRA_API QavraError qavra_media_downlink_video_start(QavraMediaDownlinkVideo* downlink);

/**
 * Discards what is queued, closes the vout as set_vout does, ends a raw dump, goes back to self timing and reports
 * STOPPED. Succeeds without a report when not running.
 */
QAVRA_API QavraError qavra_media_downlink_video_stop(QavraMediaDownlinkVideo* downlink);

/**
 * Queues a copy of the frame, and waits for neither the decoder nor the vout. While stopped it drops the frame and
 * succeeds. Until the stream's size is known, a frame that leaves it open is inspected on the calling thread.
 *
 *   QAVRA_ERROR_INVALID_ARGUMENT           a frame without bytes
 *   QAVRA_ERROR_ALREADY_STOPPED            after the end of the stream
 *   QAVRA_ERROR_MEDIA_DOWNLINK_QUEUE_FULL  512 frames are waiting; only this one is lost
 *   the error of a failed vout open        until the next start, or another vout
 */
QAVRA_API QavraError qavra_media_downlink_video_submit_frame(QavraMediaDownlinkVideo* downlink,
                                                             const QavraVideoEncodedFrame* frame);

/** Shows what is queued to its end, then nothing until stop. QAVRA_ERROR_NOT_STARTED when not running. */
QAVRA_API QavraError qavra_media_downlink_video_signal_end_of_stream(QavraMediaDownlinkVideo* downlink);

/** The time of the last picture shown, or -1. */
QAVRA_API QavraError qavra_media_downlink_video_get_current_pts(QavraMediaDownlinkVideo* downlink, int64_t* out_pts_us);

/** The size that was last reported to the observer, or 0 by 0. */
QAVRA_API QavraError qavra_media_downlink_video_get_output_size(QavraMediaDownlinkVideo* downlink, uint32_t* out_width,
                                                                uint32_t* out_height);

/**
 * Writes the payloads that are submitted from now on to files in the log directory. `prefix` must be a plain file name.
 * QAVRA_ERROR_DUMP_ALREADY_ACTIVE, QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE, QAVRA_ERROR_MEDIA_RAW_DUMP_FAILED.
 */
QAVRA_API QavraError qavra_media_downlink_video_start_raw_dump(QavraMediaDownlinkVideo* downlink, const char* prefix);

/**
 * Succeeds without a dump too. QAVRA_ERROR_FILE_WRITE_FAILED when frames could not be written since the dump began, as
 * on a full disk or when its directory was deleted: the dump then ended at the first of them, which an ERROR line
 * said. The downlink plays on, and its state is left as it is.
 */
QAVRA_API QavraError qavra_media_downlink_video_stop_raw_dump(QavraMediaDownlinkVideo* downlink);

/** After stop it still shows the last session. */
QAVRA_API QavraError qavra_media_downlink_video_get_metrics_snapshot(
    QavraMediaDownlinkVideo* downlink, QavraMediaDownlinkVideoMetricsSnapshot* out_snapshot);

/** Begins a new stutter and latency session. Accepts NULL. */
QAVRA_API void qavra_media_downlink_video_reset_metrics_session(QavraMediaDownlinkVideo* downlink);

/** Tells what is being received, and what decodes it. */
QAVRA_API QavraError qavra_media_downlink_video_get_debug_snapshot(QavraMediaDownlinkVideo* downlink,
                                                                   QavraMediaDownlinkVideoDebugSnapshot* out_snapshot);

QAVRA_END_DECLS

#endif /* QAVRA_DOWNLINK_VIDEO_H */
