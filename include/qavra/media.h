/*
 * The formats and frames that devices, codecs, pipelines and connections share.
 *
 * A frame borrows its bytes: they belong to whoever made the frame, and are valid only during the call that hands it
 * over. Codecs and processors write into buffers that the caller supplies.
 */
#ifndef QAVRA_MEDIA_H
#define QAVRA_MEDIA_H

#include <qavra/api.h>

typedef uint32_t QavraMediaCodec;
enum {
  QAVRA_MEDIA_CODEC_G711A = 1,
  QAVRA_MEDIA_CODEC_AAC = 2, /**< Low complexity. */
  QAVRA_MEDIA_CODEC_PCM = 3, /**< Signed 16-bit, little-endian. */
  QAVRA_MEDIA_CODEC_OPUS = 4,
  QAVRA_MEDIA_CODEC_AMR_NB = 5,
  QAVRA_MEDIA_CODEC_H264 = 65,
  QAVRA_MEDIA_CODEC_H265 = 66,
  QAVRA_MEDIA_CODEC_MJPEG = 67
};

/** Each is valid only with its own codec. */
typedef uint32_t QavraVideoBitstreamFormat;
enum {
  QAVRA_VIDEO_BITSTREAM_FORMAT_H264_ANNEXB = 1,
  QAVRA_VIDEO_BITSTREAM_FORMAT_H265_ANNEXB = 2,
  QAVRA_VIDEO_BITSTREAM_FORMAT_MJPEG_JFIF = 3
};

typedef int32_t QavraVideoPixelFormat;
enum {
  QAVRA_VIDEO_PIXEL_FORMAT_DEFAULT = 0, /**< I420 for devices and decoders; "as the input" for the processor. */
  QAVRA_VIDEO_PIXEL_FORMAT_I420 = 1,    /**< Three planes: Y, U, V. */
  QAVRA_VIDEO_PIXEL_FORMAT_NV12 = 2,    /**< Two planes: Y, then U and V interleaved. */
  QAVRA_VIDEO_PIXEL_FORMAT_RGBA8888 = 3 /**< One plane: the bytes R, G, B, A. */
};

typedef uint32_t QavraVideoDecoderPreference;
enum {
  QAVRA_VIDEO_DECODER_PREFERENCE_AUTO = 0,
  QAVRA_VIDEO_DECODER_PREFERENCE_SOFTWARE = 1,
  QAVRA_VIDEO_DECODER_PREFERENCE_HARDWARE = 2
};

typedef uint32_t QavraAudioSampleRate;
enum { QAVRA_AUDIO_SAMPLE_RATE_8000 = 8000, QAVRA_AUDIO_SAMPLE_RATE_16000 = 16000 };

/** Supported: 8000 or 16000 Hz, one or two channels, 16 bits. */
typedef struct QavraAudioFormat {
  QavraAudioSampleRate sample_rate_hz;
  uint32_t channels;
  uint32_t bits_per_sample;
} QavraAudioFormat;

/** A capture buffer is exactly 10 ms long, a playout buffer any multiple of that. */
typedef struct QavraAudioIoConfig {
  QavraAudioSampleRate sample_rate_hz;
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t samples_per_buffer; /**< Per channel. */
} QavraAudioIoConfig;

typedef struct QavraAudioPcmFrame {
  QavraAudioFormat format;
  uint32_t samples_per_channel;
  int64_t pts_us;      /**< Frames made by devices carry 0. */
  int16_t* data;       /**< Interleaved. Written only where the frame is an output. */
  uint64_t size_bytes; /**< channels * samples_per_channel * 2 */
} QavraAudioPcmFrame;

typedef struct QavraAudioEncodedFrame {
  QavraMediaCodec codec;
  QavraAudioFormat format; /**< Of the PCM that it decodes to. */
  int64_t pts_us;
  const uint8_t* data;
  uint64_t size;
} QavraAudioEncodedFrame;

enum { QAVRA_VIDEO_MAX_PLANES = 4 };

/** Each plane must hold all its rows at its stride. */
typedef struct QavraVideoPixelFrame {
  uint32_t width;
  uint32_t height;
  QavraVideoPixelFormat pixel_format;
  int64_t pts_us;
  uint32_t plane_count;
  uint8_t* planes[QAVRA_VIDEO_MAX_PLANES];
  uint32_t strides[QAVRA_VIDEO_MAX_PLANES];
  uint64_t plane_bytes[QAVRA_VIDEO_MAX_PLANES];
} QavraVideoPixelFrame;

typedef struct QavraVideoEncodedFrame {
  QavraMediaCodec codec;
  QavraVideoBitstreamFormat bitstream_format;
  uint32_t width; /**< Width and height are 0 where the producer leaves the size open. */
  uint32_t height;
  int64_t pts_us;
  bool key_frame;
  const uint8_t* data;
  uint64_t size;
} QavraVideoEncodedFrame;

#endif /* QAVRA_MEDIA_H */
