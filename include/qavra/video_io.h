/*
 * Video devices: a "vin" captures pictures and a "vout" shows them.
 *
 * The application makes a device with one of the factories, here and in video_apple.h, and destroys it. A pipeline
 * that is given a device opens and closes it; the application may also drive one itself. Devices need no qavra_init.
 * Any thread may call these functions. Each gives INVALID_ARGUMENT for a NULL argument. Destroy waits for the calls
 * that other threads are making, and turns later ones away with ALREADY_DESTROYED; from inside the device's own
 * callback it does nothing, and the device lives on until it is destroyed from elsewhere.
 */
#ifndef QAVRA_VIDEO_IO_H
#define QAVRA_VIDEO_IO_H

#include <qavra/error.h>
#include <qavra/media.h>

QAVRA_BEGIN_DECLS

typedef struct QavraVideoVin QavraVideoVin;
typedef struct QavraVideoVout QavraVideoVout;

/** Width, height and rate must not be 0. */
typedef struct QavraVideoIoConfig {
  uint32_t width;
  uint32_t height;
  uint32_t fps;
  QavraVideoPixelFormat pixel_format; /**< 0 stands for I420. */
} QavraVideoIoConfig;

/** Runs on the device's own thread, one call at a time, with no lock held. The planes are valid during the call. */
typedef void (*QavraVideoVinFrameCallback)(QavraVideoVin* vin, const QavraVideoPixelFrame* frame, void* user_data);

/**
 * Opens the device with the format it offers that is closest to `config`. No frame arrives before the start.
 *
 * Errors: INVALID_ARGUMENT, also when it is open; PERMISSION_DENIED; VIDEO_INPUT_OPEN_FAILED when there is no camera.
 */
QAVRA_API QavraError qavra_video_vin_open(QavraVideoVin* vin, const QavraVideoIoConfig* config,
                                          QavraVideoVinFrameCallback callback, void* user_data);

/** The format that the open device delivers. Errors: NOT_OPEN. */
QAVRA_API QavraError qavra_video_vin_get_actual_config(QavraVideoVin* vin, QavraVideoIoConfig* out_config);

/**
 * Starts the frames.
 *
 * Errors: NOT_OPEN; IN_USE when this or another camera of the process runs; VIDEO_INPUT_OPEN_FAILED.
 */
QAVRA_API QavraError qavra_video_vin_start(QavraVideoVin* vin);

/**
 * Stops the frames, and returns when the callback has run for the last time.
 *
 * Errors: NOT_OPEN; IN_USE from inside the callback, which changes nothing.
 */
QAVRA_API QavraError qavra_video_vin_stop(QavraVideoVin* vin);

/** Stops and closes the device if it is open; it may be opened again. Errors: IN_USE from inside the callback. */
QAVRA_API QavraError qavra_video_vin_close(QavraVideoVin* vin);

/** Closes and frees the device. From inside the callback it does nothing: call it again later. NULL is accepted. */
QAVRA_API void qavra_video_vin_destroy(QavraVideoVin* vin);

typedef struct QavraVideoVoutCallbacks {
  /** Required. Runs on the rendering thread, one call at a time, with no lock held. The frame is valid during it. */
  void (*on_frame)(QavraVideoVout* vout, const QavraVideoPixelFrame* frame, void* user_data);
  void (*reserved_callback)(void); /**< Never called. */
  void* user_data;
} QavraVideoVoutCallbacks;

/** Makes an output that hands each frame, as it is, to the application. The record is copied. */
QAVRA_API QavraError qavra_video_vout_create_callback(const QavraVideoVoutCallbacks* callbacks,
                                                      QavraVideoVout** out_vout);

/**
 * Neither path may be empty. Missing directories are created at open. A path that holds a pipe or a socket is refused,
 * and the summary is replaced only where it is a regular file or a link (the link itself, not what it leads to).
 */
typedef struct QavraVideoHeadlessCaptureOptions {
  const char* summary_path; /**< A JSON description of the latest frame, with the number of frames since open. */
  const char* raw_path;     /**< The planes of the first frame since open, as they lay in memory. */
} QavraVideoHeadlessCaptureOptions;

/**
 * Makes an output that writes to files, so that a run without a display can be checked afterwards. The paths are
 * copied. Its open, render and close give DUMP_ROOT_UNAVAILABLE when a file cannot be written.
 */
QAVRA_API QavraError qavra_video_vout_create_headless_capture(const QavraVideoHeadlessCaptureOptions* options,
                                                              QavraVideoVout** out_vout);

/**
 * Errors: when it is open, IN_USE (INVALID_ARGUMENT from the window output); VIDEO_OUTPUT_OPEN_FAILED when a window
 * cannot be made.
 */
QAVRA_API QavraError qavra_video_vout_open(QavraVideoVout* vout, const QavraVideoIoConfig* config);

/** Errors: NOT_OPEN. */
QAVRA_API QavraError qavra_video_vout_get_actual_config(QavraVideoVout* vout, QavraVideoIoConfig* out_config);

/**
 * Renders a frame of any size and pixel format, on the calling thread. Concurrent calls take turns.
 *
 * Errors: INVALID_ARGUMENT; NOT_OPEN; VIDEO_OUTPUT_RENDER_FAILED.
 */
QAVRA_API QavraError qavra_video_vout_render_frame(QavraVideoVout* vout, const QavraVideoPixelFrame* frame);

/** Completes what the output has pending. Errors: NOT_OPEN. */
QAVRA_API QavraError qavra_video_vout_flush(QavraVideoVout* vout);

/**
 * Closes the output if it is open, after waiting for a render in progress; it may be opened again.
 *
 * Errors: IN_USE from inside its callback.
 */
QAVRA_API QavraError qavra_video_vout_close(QavraVideoVout* vout);

/** Closes and frees the output. From inside its callback it does nothing: call it again later. NULL is accepted. */
QAVRA_API void qavra_video_vout_destroy(QavraVideoVout* vout);

QAVRA_END_DECLS

#endif /* QAVRA_VIDEO_IO_H */
