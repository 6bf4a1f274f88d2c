/*
 * Inputs put local media onto connections. A capture input takes it from a device and encodes it; an encoded input
 * takes frames that the application has encoded itself.
 *
 * An input sends while it is started and attached, in either order. It may feed many connections, on one stream id
 * each, and a connected peer receives it unasked until it unsubscribes.
 *
 * Times. All the inputs of a runtime send on one timeline: the monotonic clock, from `qavra_init`. A capture input's
 * frames carry the time at which the device captured them, so a microphone and a camera keep their distance whichever
 * opens first. An encoded input's frames keep the distances between the times that the application gives them. The
 * first frame of each encoded input after its start places it: if its time lies, from the times of an encoded input
 * placed before it, about as far as its submission does from theirs, within 2 s, the two are on one clock and keep
 * exactly the distance that their times give, so sound that the application submits well after the pictures of its
 * time is still played with them. An input whose first time lies further away is on another clock, and is placed where
 * it was first submitted, as if it had come in time. So a time may be negative, or begin anywhere, and inputs may start
 * in any order: what the peer plays together is what was captured, or stamped, together. A frame whose time comes out
 * before the runtime's start (one of an earlier time than the first frame of its clock, and earlier by more than that
 * came after `qavra_init`) goes out at time 0.
 *
 * Threads. Any thread may call these functions; destroy comes last. Observers are called with no lock held and may
 * call the library. Their records are copied, and any slot may be NULL.
 */
#ifndef QAVRA_INPUT_H
#define QAVRA_INPUT_H

#include <qavra/audio_device.h>
#include <qavra/connection.h>
#include <qavra/output.h>
#include <qavra/video_codec.h>
#include <qavra/video_io.h>

QAVRA_BEGIN_DECLS

typedef struct QavraAudioInput QavraAudioInput;
typedef struct QavraAudioEncodedInput QavraAudioEncodedInput;
typedef struct QavraVideoInput QavraVideoInput;
typedef struct QavraVideoEncodedInput QavraVideoEncodedInput;

typedef uint32_t QavraInputState;
enum {
  QAVRA_INPUT_STATE_INITIAL = 0,
  QAVRA_INPUT_STATE_STARTED = 1,
  QAVRA_INPUT_STATE_STOPPED = 2,
  QAVRA_INPUT_STATE_FAILED = 3 /**< A start failed. */
};

/*
 * What all four kinds have:
 *
 * create        Makes an input, which the application destroys. Errors: NOT_INITIALIZED.
 * destroy       Detaches and stops the input, and frees it. No callback starts afterwards, and its device is the
 *               application's again. NULL is ignored.
 * set_observer  NULL clears it. on_state and on_error run inside start and stop, on the calling thread; the
 *               application releases the message.
 * set_options   Accepted at any time. Those of a capture input take effect at the next start.
 * attach        Sends the input on a stream of a connection, in place of any stream that it had there. An input of the
 *               same kind that had the stream loses it. Errors: ALREADY_DESTROYED.
 * detach        Ends that. It succeeds also when the input is not attached.
 * start, stop   May alternate any number of times; a repeated one changes nothing.
 */

/* Audio from a device */

typedef struct QavraAudioInputOptions {
  QavraMediaCodec codec; /**< G711A, AAC or PCM. 0: G711A. */
  uint32_t sample_rate;  /**< 8000 or 16000. 0: 8000. */
  uint32_t channels;     /**< 1 or 2. 0: 1. */
  int32_t aec;           /**< Non-zero: echo cancellation. This and the next two need one channel. */
  int32_t agc;           /**< Gain control, from 0 (off) to 3. */
  int32_t ans;           /**< Noise suppression, from 0 (off) to 3. */
} QavraAudioInputOptions;

typedef struct QavraAudioInputObserver {
  void (*on_state)(QavraAudioInput* input, QavraInputState state, void* user_data);
  void (*on_error)(QavraAudioInput* input, QavraError error, QavraOwnedString* message, void* user_data);
} QavraAudioInputObserver;

QAVRA_API QavraError qavra_audio_input_create(QavraAudioInput** out_input);
QAVRA_API void qavra_audio_input_destroy(QavraAudioInput* input);
QAVRA_API QavraError qavra_audio_input_set_observer(QavraAudioInput* input, const QavraAudioInputObserver* observer,
                                                    void* user_data);
/** NULL restores the defaults. */
QAVRA_API QavraError qavra_audio_input_set_options(QavraAudioInput* input, const QavraAudioInputOptions* options);
/** The device is borrowed; the input opens and closes it. Errors: INVALID_ARGUMENT while started. */
QAVRA_API QavraError qavra_audio_input_set_ain(QavraAudioInput* input, QavraAudioAin* ain);
QAVRA_API QavraError qavra_audio_input_attach(QavraAudioInput* input, QavraConn* conn, uint8_t stream_id);
QAVRA_API QavraError qavra_audio_input_detach(QavraAudioInput* input, QavraConn* conn);
/** Errors: NOT_INITIALIZED without a device; those of the device and of the audio uplink. */
QAVRA_API QavraError qavra_audio_input_start(QavraAudioInput* input);
QAVRA_API QavraError qavra_audio_input_stop(QavraAudioInput* input);

/* Audio that the application encodes */

/** All zero accepts any frame. Otherwise it names the one codec and format to accept; AMR_NB is 8000 Hz mono. */
typedef struct QavraAudioEncodedInputOptions {
  int32_t codec;
  int32_t sample_rate;
  int32_t channels;
} QavraAudioEncodedInputOptions;

typedef struct QavraAudioEncodedInputObserver {
  void (*on_state)(QavraAudioEncodedInput* input, QavraInputState state, void* user_data);
  /** Never called: this kind cannot fail to start. */
  void (*on_error)(QavraAudioEncodedInput* input, QavraError error, QavraOwnedString* message, void* user_data);
} QavraAudioEncodedInputObserver;

QAVRA_API QavraError qavra_audio_encoded_input_create(QavraAudioEncodedInput** out_input);
QAVRA_API void qavra_audio_encoded_input_destroy(QavraAudioEncodedInput* input);
QAVRA_API QavraError qavra_audio_encoded_input_set_observer(QavraAudioEncodedInput* input,
                                                            const QavraAudioEncodedInputObserver* observer,
                                                            void* user_data);
/** NULL accepts any frame. */
QAVRA_API QavraError qavra_audio_encoded_input_set_options(QavraAudioEncodedInput* input,
                                                           const QavraAudioEncodedInputOptions* options);
QAVRA_API QavraError qavra_audio_encoded_input_attach(QavraAudioEncodedInput* input, QavraConn* conn,
                                                      uint8_t stream_id);
QAVRA_API QavraError qavra_audio_encoded_input_detach(QavraAudioEncodedInput* input, QavraConn* conn);
QAVRA_API QavraError qavra_audio_encoded_input_start(QavraAudioEncodedInput* input);
QAVRA_API QavraError qavra_audio_encoded_input_stop(QavraAudioEncodedInput* input);

/**
 * Sends a frame to every peer that receives the input, on the calling thread, at its time on the runtime's timeline.
 *
 * Errors: INVALID_ARGUMENT, also for a frame that the options rule out; NOT_STARTED; the first error of a send, after
 * the other peers have been served.
 */
QAVRA_API QavraError qavra_audio_encoded_input_submit_frame(QavraAudioEncodedInput* input,
                                                            const QavraAudioEncodedFrame* frame);

/* Video from a device */

/** Until they are set: H264, 320 x 180, 15 frames a second. */
typedef struct QavraVideoInputOptions {
  QavraMediaCodec codec; /**< H264 or MJPEG. H265 is accepted here, but cannot be encoded. */
  uint32_t width;        /**< 16 to 4096, as is the height. */
  uint32_t height;
  uint32_t fps;          /**< 10, 15 or 30. 0: 15. */
  uint32_t bitrate_kbps; /**< At most 20000. 0: a constant quality instead. */
  QavraVideoEncoderPreference encoder_preference;
} QavraVideoInputOptions;

typedef struct QavraVideoInputObserver {
  void (*on_state)(QavraVideoInput* input, QavraInputState state, void* user_data);
  /** The size of what is sent: inside start, and then before every frame on the input's own thread. */
  void (*on_output_size)(QavraVideoInput* input, uint32_t width, uint32_t height, void* user_data);
  void (*on_error)(QavraVideoInput* input, QavraError error, QavraOwnedString* message, void* user_data);
} QavraVideoInputObserver;

QAVRA_API QavraError qavra_video_input_create(QavraVideoInput** out_input);
QAVRA_API void qavra_video_input_destroy(QavraVideoInput* input);
QAVRA_API QavraError qavra_video_input_set_observer(QavraVideoInput* input, const QavraVideoInputObserver* observer,
                                                    void* user_data);
QAVRA_API QavraError qavra_video_input_set_options(QavraVideoInput* input, const QavraVideoInputOptions* options);
/** The device is borrowed; the input opens and closes it. Errors: INVALID_ARGUMENT while started. */
QAVRA_API QavraError qavra_video_input_set_vin(QavraVideoInput* input, QavraVideoVin* vin);
QAVRA_API QavraError qavra_video_input_attach(QavraVideoInput* input, QavraConn* conn, uint8_t stream_id);
QAVRA_API QavraError qavra_video_input_detach(QavraVideoInput* input, QavraConn* conn);
/** Errors: NOT_INITIALIZED without a device; those of the device and of the video uplink. */
QAVRA_API QavraError qavra_video_input_start(QavraVideoInput* input);
QAVRA_API QavraError qavra_video_input_stop(QavraVideoInput* input);

/**
 * Shows the captured pictures in the view of an output, in place of any earlier preview. Destroying either object ends
 * the preview. The view's own callback may change the preview only if no other thread does.
 *
 * Errors: IN_USE if the output is attached to a connection; NOT_BOUND if it has no view; VIDEO_PREVIEW_IN_USE if it
 * previews another input.
 */
QAVRA_API QavraError qavra_video_input_attach_preview(QavraVideoInput* input, QavraVideoOutput* output);
QAVRA_API QavraError qavra_video_input_detach_preview(QavraVideoInput* input);

/* Video that the application encodes */

/** A field that is not 0 is what every frame must have. Set the codec for any but H264, before the start. */
typedef struct QavraVideoEncodedInputOptions {
  QavraMediaCodec codec;
  QavraVideoBitstreamFormat bitstream_format;
} QavraVideoEncodedInputOptions;

typedef struct QavraVideoEncodedInputObserver {
  void (*on_state)(QavraVideoEncodedInput* input, QavraInputState state, void* user_data);
  void (*on_output_size)(QavraVideoEncodedInput* input, uint32_t width, uint32_t height, void* user_data);
  void (*on_error)(QavraVideoEncodedInput* input, QavraError error, QavraOwnedString* message, void* user_data);
  /** A peer sees nothing until the next key frame. It runs on the network thread, or inside attach and start. */
  void (*on_key_frame_requested)(QavraVideoEncodedInput* input, void* user_data);
} QavraVideoEncodedInputObserver;

QAVRA_API QavraError qavra_video_encoded_input_create(QavraVideoEncodedInput** out_input);
QAVRA_API void qavra_video_encoded_input_destroy(QavraVideoEncodedInput* input);
QAVRA_API QavraError qavra_video_encoded_input_set_observer(QavraVideoEncodedInput* input,
                                                            const QavraVideoEncodedInputObserver* observer,
                                                            void* user_data);
QAVRA_API QavraError qavra_video_encoded_input_set_options(QavraVideoEncodedInput* input,
                                                           const QavraVideoEncodedInputOptions* options);
QAVRA_API QavraError qavra_video_encoded_input_attach(QavraVideoEncodedInput* input, QavraConn* conn,
                                                      uint8_t stream_id);
QAVRA_API QavraError qavra_video_encoded_input_detach(QavraVideoEncodedInput* input, QavraConn* conn);
QAVRA_API QavraError qavra_video_encoded_input_start(QavraVideoEncodedInput* input);
QAVRA_API QavraError qavra_video_encoded_input_stop(QavraVideoEncodedInput* input);

/**
 * Copies a frame, which must state its size, into a short queue, from which the input's own thread sends it. Submit at
 * the pace of the video: a full queue loses its oldest frames.
 *
 * Errors: INVALID_ARGUMENT, also for a frame that the options rule out; NOT_STARTED.
 */
QAVRA_API QavraError qavra_video_encoded_input_submit_frame(QavraVideoEncodedInput* input,
                                                            const QavraVideoEncodedFrame* frame);

QAVRA_END_DECLS

#endif /* QAVRA_INPUT_H */
