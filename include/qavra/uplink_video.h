/*
 * The video uplink. With a vin it previews and encodes what that captures; without one it passes on frames that the
 * caller has encoded. <qavra/uplink.h> has the threading rules; the preview's callback may call the uplink just as the
 * observer may.
 *
 * A thread of the uplink encodes and calls the sink. When it falls behind, the oldest frames are dropped: at most 12
 * pictures wait, or 24 encoded frames of 1 MiB together.
 */
#ifndef QAVRA_UPLINK_VIDEO_H
#define QAVRA_UPLINK_VIDEO_H

#include <qavra/uplink.h>
#include <qavra/video_codec.h>
#include <qavra/video_io.h>

QAVRA_BEGIN_DECLS

typedef struct QavraMediaUplinkVideo QavraMediaUplinkVideo;

/** By default H.264, with the rest 0. Only the codec matters without a vin. */
typedef struct QavraMediaUplinkVideoOptions {
  QavraMediaCodec codec;
  uint32_t width; /**< The size and rate to ask the vin for. The stream has those that it delivers. */
  uint32_t height;
  uint32_t fps;
  uint32_t bitrate_kbps; /**< 0: a constant quality instead. */
  QavraVideoEncoderPreference encoder_preference;
} QavraMediaUplinkVideoOptions;

/** Both run on the uplink's thread, the vin's, or the one that starts or stops the uplink. */
typedef struct QavraMediaUplinkVideoObserver {
  /** Required. */
  void (*on_state_changed)(QavraMediaUplinkVideo* uplink, QavraMediaUplinkState state, QavraError error,
                           void* user_data);
  /** Optional. Called when a vin has started, and before every frame, whether or not the size is new. */
  void (*on_output_size_changed)(QavraMediaUplinkVideo* uplink, uint32_t width, uint32_t height, void* user_data);
} QavraMediaUplinkVideoObserver;

typedef struct QavraMediaUplinkVideoSink {
  /** Required. The frame is valid only during the call. */
  void (*on_encoded_frame)(QavraMediaUplinkVideo* uplink, const QavraVideoEncodedFrame* frame, void* user_data);
} QavraMediaUplinkVideoSink;

/** Creates a stopped uplink, or gives QAVRA_ERROR_MEDIA_UPLINK_CREATE_FAILED and leaves the out pointer NULL. */
QAVRA_API QavraError qavra_media_uplink_video_create(QavraMediaUplinkVideo** out_uplink);

/** Stops and frees the uplink. Accepts NULL. */
QAVRA_API void qavra_media_uplink_video_destroy(QavraMediaUplinkVideo* uplink);

/** Borrows the device, across stop and start. A running uplink goes on as it was started. */
QAVRA_API QavraError qavra_media_uplink_video_set_vin(QavraMediaUplinkVideo* uplink, QavraVideoVin* vin);

/** Borrows a PTS source to stamp with. NULL goes back to the uplink's own timeline. */
QAVRA_API QavraError qavra_media_uplink_video_set_pts_source(QavraMediaUplinkVideo* uplink,
                                                             QavraMediaPtsTimeline* pts_source);

/** Copies the options for the next start, which checks them. Submitted frames must match the codec from now on. */
QAVRA_API QavraError qavra_media_uplink_video_set_options(QavraMediaUplinkVideo* uplink,
                                                          const QavraMediaUplinkVideoOptions* options);

/** Borrows the record until it is replaced or cleared. */
QAVRA_API QavraError qavra_media_uplink_video_set_sink(QavraMediaUplinkVideo* uplink,
                                                       const QavraMediaUplinkVideoSink* sink, void* user_data);

/** Waits for a call of the sink that is running on another thread. Without a sink, frames are dropped. */
QAVRA_API QavraError qavra_media_uplink_video_clear_sink(QavraMediaUplinkVideo* uplink);

/** Borrows the record until it is replaced or cleared. */
QAVRA_API QavraError qavra_media_uplink_video_set_observer(QavraMediaUplinkVideo* uplink,
                                                           const QavraMediaUplinkVideoObserver* observer,
                                                           void* user_data);

/** Waits for a call of the observer that is running on another thread. */
QAVRA_API QavraError qavra_media_uplink_video_clear_observer(QavraMediaUplinkVideo* uplink);

/**
 * Borrows a closed vout that shows each captured picture, on the vin's thread, before it is encoded. A running uplink
 * opens it at once; if that fails, it gives the error and keeps the former one. Otherwise the former one is let go as
 * by clear_preview_vout.
 */
QAVRA_API QavraError qavra_media_uplink_video_set_preview_vout(QavraMediaUplinkVideo* uplink, QavraVideoVout* vout);

/**
 * On return the preview is closed and no longer in use. From a callback of the uplink or of the preview the close
 * completes a moment later; opening or destroying the device waits for it.
 */
QAVRA_API QavraError qavra_media_uplink_video_clear_preview_vout(QavraMediaUplinkVideo* uplink);

/**
 * Opens the devices and the encoder, and reports RUNNING. QAVRA_ERROR_INVALID_ARGUMENT when running already,
 * QAVRA_ERROR_NOT_CONFIGURED without a codec or, with a vin, without a size and rate; QAVRA_ERROR_IN_USE from a
 * callback of a run that is being stopped; the errors of the encoder. Those of the devices are also reported as FAILED.
 */
QAVRA_API QavraError qavra_media_uplink_video_start(QavraMediaUplinkVideo* uplink);

/**
 * Drops what is queued, closes the devices and reports STOPPED. Succeeds without a report when not running. From a
 * callback the closes complete a moment later; opening or destroying either device waits for its own.
 */
QAVRA_API QavraError qavra_media_uplink_video_stop(QavraMediaUplinkVideo* uplink);

/**
 * Queues a copy of the frame, which must state its size. QAVRA_ERROR_NOT_STARTED; QAVRA_ERROR_ALREADY_STOPPED when a
 * stop overtakes it; QAVRA_ERROR_INVALID_ARGUMENT also with a vin, and for another codec than that of the options.
 */
QAVRA_API QavraError qavra_media_uplink_video_submit_encoded_frame(QavraMediaUplinkVideo* uplink,
                                                                   const QavraVideoEncodedFrame* frame);

/**
 * Makes the next picture that is encoded a key frame, and does not wait for it. QAVRA_ERROR_NOT_STARTED;
 * QAVRA_ERROR_MEDIA_UPLINK_INPUT_MODE_MISMATCH without a vin.
 */
QAVRA_API QavraError qavra_media_uplink_video_request_key_frame(QavraMediaUplinkVideo* uplink);

/** The size that was last reported to the observer, or 0 by 0. */
QAVRA_API QavraError qavra_media_uplink_video_get_output_size(QavraMediaUplinkVideo* uplink, uint32_t* out_width,
                                                              uint32_t* out_height);

QAVRA_END_DECLS

#endif /* QAVRA_UPLINK_VIDEO_H */
