/*
 * The video encoder, the software video decoder, and JPEG snapshots.
 *
 * They need no qavra_init. An encoder or decoder has no lock: use it from one thread at a time. It stays usable after
 * a failed call. Each function gives INVALID_ARGUMENT for a NULL argument, unless it says otherwise.
 */
#ifndef QAVRA_VIDEO_CODEC_H
#define QAVRA_VIDEO_CODEC_H

#include <qavra/error.h>
#include <qavra/media.h>

QAVRA_BEGIN_DECLS

typedef struct QavraVideoEncoder QavraVideoEncoder;
typedef struct QavraVideoDecoder QavraVideoDecoder;

/** Neither backend falls back to the other. */
typedef uint32_t QavraVideoEncoderPreference;
enum {
  QAVRA_VIDEO_ENCODER_PREFERENCE_AUTO = 0, /**< Software. */
  QAVRA_VIDEO_ENCODER_PREFERENCE_SOFTWARE = 1,
  QAVRA_VIDEO_ENCODER_PREFERENCE_HARDWARE = 2 /**< H.264 from I420 only. */
};

typedef uint32_t QavraVideoEncoderBackend;
enum { QAVRA_VIDEO_ENCODER_BACKEND_SOFTWARE = 1, QAVRA_VIDEO_ENCODER_BACKEND_HARDWARE = 2 };

typedef struct QavraVideoEncoderConfig {
  QavraMediaCodec codec; /**< H264 or MJPEG. */
  QavraVideoBitstreamFormat bitstream_format;
  uint32_t width; /**< Not 0; H.264 needs an even width and height. */
  uint32_t height;
  uint32_t fps;                             /**< Not 0. H.264 has a key frame at least every 3 * fps frames. */
  uint32_t bitrate_kbps;                    /**< 0: a constant quality instead. */
  QavraVideoPixelFormat input_pixel_format; /**< The software backend takes any format, whatever this says. */
  QavraVideoEncoderPreference preference;
} QavraVideoEncoderConfig;

typedef struct QavraVideoEncoderRuntimeInfo {
  QavraVideoEncoderBackend actual_backend;
  QavraVideoEncoderPreference requested_preference;
  uint32_t did_fallback;                /**< Always 0. */
  uint32_t resolved_input_pixel_format; /**< Always I420. */
} QavraVideoEncoderRuntimeInfo;

/**
 * The configuration is copied. The caller destroys the encoder; `*out_encoder` is NULL after a failure.
 *
 * Errors: VIDEO_ENCODER_CODEC_UNSUPPORTED; VIDEO_ENCODER_BACKEND_UNAVAILABLE when there is no codec device;
 * VIDEO_ENCODER_INITIALIZATION_FAILED.
 */
QAVRA_API QavraError qavra_video_encoder_create(const QavraVideoEncoderConfig* config, QavraVideoEncoder** out_encoder);

/** NULL is accepted. */
QAVRA_API void qavra_video_encoder_destroy(QavraVideoEncoder* encoder);

/** Drops pending output and cancels a key-frame request. Errors: VIDEO_ENCODER_CONTROL_REQUEST_FAILED. */
QAVRA_API QavraError qavra_video_encoder_reset(QavraVideoEncoder* encoder);

/** Forces key frames until one has been delivered. */
QAVRA_API QavraError qavra_video_encoder_request_key_frame(QavraVideoEncoder* encoder);

QAVRA_API QavraError qavra_video_encoder_get_runtime_info(const QavraVideoEncoder* encoder,
                                                          QavraVideoEncoderRuntimeInfo* out_info);

/**
 * Encodes one picture, scaled to the configured size, into `out_buffer`, and describes the result in `out`. Its time
 * is that of the picture; times need not rise. An H.264 key frame begins with its SPS and PPS.
 *
 * Errors: VIDEO_ENCODER_OUTPUT_PENDING when no frame is ready yet; INVALID_ARGUMENT, also when the frame exceeds
 * `capacity` and is lost; VIDEO_ENCODER_STATE_INVALID, _INPUT_REJECTED, _OUTPUT_RETRIEVE_FAILED,
 * _OUTPUT_CONVERSION_FAILED.
 */
QAVRA_API QavraError qavra_video_encoder_encode(QavraVideoEncoder* encoder, const QavraVideoPixelFrame* input,
                                                uint8_t* out_buffer, size_t capacity, QavraVideoEncodedFrame* out);

typedef struct QavraVideoDecoderConfig {
  QavraMediaCodec codec; /**< H264, H265 or MJPEG. */
  QavraVideoBitstreamFormat bitstream_format;
  QavraVideoPixelFormat output_pixel_format; /**< 0 stands for I420. */
} QavraVideoDecoderConfig;

/**
 * The caller destroys the decoder. `*out_decoder` is written only on success.
 *
 * Errors: VIDEO_DECODER_BACKEND_UNAVAILABLE; VIDEO_DECODER_INITIALIZATION_FAILED.
 */
QAVRA_API QavraError qavra_video_decoder_create(const QavraVideoDecoderConfig* config, QavraVideoDecoder** out_decoder);

/** NULL is accepted. */
QAVRA_API void qavra_video_decoder_destroy(QavraVideoDecoder* decoder);

/** Forgets the stream so far, and the picture held. Go on with a key frame. */
QAVRA_API QavraError qavra_video_decoder_reset(QavraVideoDecoder* decoder);

/**
 * Decodes `packet` and holds its picture in place of the last one; then, unless `out` is NULL, describes or converts
 * the picture held. A caller that knows the size makes one call, any other makes two:
 *
 * 1. With the packet, and `out` zeroed. The answer is VIDEO_DECODER_OUTPUT_PENDING, with the size, format, time and
 *    plane count in `out`. If the packet gave no picture, `out` is untouched.
 * 2. With a NULL packet, and the planes, strides and plane_bytes of `out` set as well. The picture is written to the
 *    planes and let go, also on failure.
 *
 * Errors: INVALID_ARGUMENT for a packet of another codec or planes that are too small; VIDEO_DECODER_INPUT_REJECTED,
 * _OUTPUT_RETRIEVE_FAILED.
 */
QAVRA_API QavraError qavra_video_decoder_decode(QavraVideoDecoder* decoder, const QavraVideoEncodedFrame* packet,
                                                QavraVideoPixelFrame* out);

/**
 * Writes a picture to a JPEG file, replacing what is there; a link leads to its target, which is replaced, and stays.
 * Any thread. The file is written beside the one it replaces, under a hidden name of its own, and takes its place, with
 * its permissions, only once it is complete.
 *
 * Errors: FILE_OPEN_FAILED, at once, for a path that holds, or leads to, something other than a regular file (left as
 * it was) or a missing directory; FILE_WRITE_FAILED, which leaves the earlier file as it was; those of the encoder.
 */
QAVRA_API QavraError qavra_video_snapshot_export_jpeg(const QavraVideoPixelFrame* frame, const char* output_path);

QAVRA_END_DECLS

#endif /* QAVRA_VIDEO_CODEC_H */
