/*
 * Audio devices. An "ain" captures sound and an "aout" plays it.
 *
 * The application creates a device with one of the factories and destroys it. In between it usually hands the device to
 * an input or output, which opens and closes it; it may also do so itself, any number of times. Devices need no
 * qavra_init. Calls may come from any thread. Destroy waits for the calls that other threads are making, and turns
 * later ones away with QAVRA_ERROR_ALREADY_DESTROYED. A NULL argument gives QAVRA_ERROR_INVALID_ARGUMENT.
 *
 * Callbacks run one at a time on the device's own thread, and none runs after close has returned. They may call
 * anything on their own device, except that close answers QAVRA_ERROR_IN_USE there and destroy does nothing: the device
 * lives on until it is destroyed from elsewhere.
 */
#ifndef QAVRA_AUDIO_DEVICE_H
#define QAVRA_AUDIO_DEVICE_H

#include <qavra/error.h>
#include <qavra/media.h>

QAVRA_BEGIN_DECLS

typedef struct QavraAudioAin QavraAudioAin;
typedef struct QavraAudioAout QavraAudioAout;

/** Receives 10 ms of captured sound, with time 0. The samples are valid only during the call. */
typedef void (*QavraAudioAinFrameCallback)(QavraAudioAin* ain, const QavraAudioPcmFrame* frame, void* user_data);

/**
 * Writes at most `to_fill->size_bytes` bytes of sound to `to_fill->data` and returns how many it wrote. A negative
 * result counts as 0.
 */
typedef int (*QavraAudioAoutRenderCallback)(QavraAudioAout* aout, QavraAudioPcmFrame* to_fill, void* user_data);

typedef struct QavraAudioAoutCallbacks {
  /**
   * Required. Receives each block that is not empty, with the volume applied; `size_bytes` says how much of it was
   * rendered. The samples are valid only during the call.
   */
  void (*on_frame)(QavraAudioAout* aout, const QavraAudioPcmFrame* frame, void* user_data);
  /** Optional. Called from inside open when the device's thread cannot be started. */
  void (*on_error)(QavraAudioAout* aout, QavraError error, void* user_data);
  void* user_data;
} QavraAudioAoutCallbacks;

/** As for the headless video output: a pipe or a socket at a path is refused at open, with DUMP_ROOT_UNAVAILABLE. */
typedef struct QavraAudioHeadlessCaptureOptions {
  const char* summary_path;   /**< A JSON summary, written once per open, after the first block. */
  const char* raw_path;       /**< The samples: signed 16-bit little-endian, without a header. */
  uint32_t max_capture_bytes; /**< The raw file's limit: at most 16777216; 0 means 65536. */
} QavraAudioHeadlessCaptureOptions;

/* Factories. Each makes a closed device, or leaves the out pointer NULL. */

/** The default microphone of the sound server (PulseAudio or PipeWire). */
QAVRA_API QavraError qavra_audio_apple_create_audio_toolbox_ain(QavraAudioAin** out_ain);

/**
 * The default speaker of the sound server. It plays silence for what the render callback leaves unfilled, and gives the
 * echo canceller its reference. Open renders the first three buffers on the calling thread.
 */
QAVRA_API QavraError qavra_audio_apple_create_audio_queue_aout(QavraAudioAout** out_aout);

/** A device that hands its sound to the application, in real time. The record is copied. */
QAVRA_API QavraError qavra_audio_aout_create_callback(const QavraAudioAoutCallbacks* callbacks,
                                                      QavraAudioAout** out_aout);

/**
 * A device that writes its sound to files, in real time. The options are copied. Every open starts the files anew, and
 * creates their directories if need be.
 */
QAVRA_API QavraError qavra_audio_aout_create_headless_capture(const QavraAudioHeadlessCaptureOptions* options,
                                                              QavraAudioAout** out_aout);

/* Capture. */

/**
 * Starts capturing. `config` must hold a supported format and exactly 10 ms per buffer. QAVRA_ERROR_INVALID_ARGUMENT
 * when it does not or the device is open already, QAVRA_ERROR_AUDIO_INPUT_OPEN_FAILED without a sound server or a
 * microphone.
 */
QAVRA_API QavraError qavra_audio_ain_open(QavraAudioAin* ain, const QavraAudioIoConfig* config,
                                          QavraAudioAinFrameCallback callback, void* user_data);

/** Stops capturing, and waits for a callback that is running. Succeeds on a closed device too. */
QAVRA_API QavraError qavra_audio_ain_close(QavraAudioAin* ain);

/** Closes and frees the device. Accepts NULL. */
QAVRA_API void qavra_audio_ain_destroy(QavraAudioAin* ain);

/* Playout. */

/**
 * Starts pulling sound from `render`. `config` must hold a supported format and a multiple of 10 ms per buffer, else
 * QAVRA_ERROR_INVALID_ARGUMENT.
 *
 *   device    open already                  cannot start
 *   speaker   QAVRA_ERROR_INVALID_ARGUMENT  QAVRA_ERROR_AUDIO_OUTPUT_OPEN_FAILED
 *   callback  QAVRA_ERROR_IN_USE            QAVRA_ERROR_AUDIO_OUTPUT_RUNTIME_FAILED
 *   headless  QAVRA_ERROR_IN_USE            the same, or QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE (files)
 */
QAVRA_API QavraError qavra_audio_aout_open(QavraAudioAout* aout, const QavraAudioIoConfig* config,
                                           QavraAudioAoutRenderCallback render, void* user_data);

/**
 * Scales the amplitude; more than 100 acts as 100. The speaker keeps its volume from one open to the next, the other
 * devices start every open at 100. Like pause and flush, this gives QAVRA_ERROR_AUDIO_OUTPUT_RUNTIME_FAILED once the
 * sound server is gone; close and open reconnect.
 */
QAVRA_API QavraError qavra_audio_aout_set_volume(QavraAudioAout* aout, uint32_t volume_percent);

/** Suspends (non-zero) or resumes rendering. A closed callback device gives QAVRA_ERROR_NOT_OPEN. */
QAVRA_API QavraError qavra_audio_aout_pause(QavraAudioAout* aout, int pause_on);

/**
 * The speaker drops the sound that it has not played yet. The headless device gives QAVRA_ERROR_FILE_WRITE_FAILED if a
 * write has failed since the open, a closed callback device QAVRA_ERROR_NOT_OPEN.
 */
QAVRA_API QavraError qavra_audio_aout_flush(QavraAudioAout* aout);

/**
 * Stops playing, and waits for a callback that is running. Succeeds on a closed device too. The headless device closes
 * but gives QAVRA_ERROR_FILE_WRITE_FAILED if its files are incomplete.
 */
QAVRA_API QavraError qavra_audio_aout_close(QavraAudioAout* aout);

/** Closes and frees the device. Accepts NULL. */
QAVRA_API void qavra_audio_aout_destroy(QavraAudioAout* aout);

QAVRA_END_DECLS

#endif /* QAVRA_AUDIO_DEVICE_H */
