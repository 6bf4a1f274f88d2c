/*
 * The video processor: scales pictures and converts them between I420, NV12 and RGBA8888, with a bilinear filter.
 *
 * A processor needs no qavra_init and has no lock: use it from one thread at a time. Each function gives
 * INVALID_ARGUMENT for a NULL argument.
 */
#ifndef QAVRA_VIDEO_PROCESSING_H
#define QAVRA_VIDEO_PROCESSING_H

#include <qavra/error.h>
#include <qavra/media.h>

QAVRA_BEGIN_DECLS

typedef struct QavraVideoProcessor QavraVideoProcessor;

typedef struct QavraVideoProcessorConfig {
  uint32_t out_width; /**< Both 0 keeps the input's size; otherwise neither may be 0. */
  uint32_t out_height;
  QavraVideoPixelFormat out_pixel_format; /**< 0 keeps the input's format. */
} QavraVideoProcessorConfig;

/** The configuration is copied. The caller destroys the processor. */
QAVRA_API QavraError qavra_video_processor_create(const QavraVideoProcessorConfig* config,
                                                  QavraVideoProcessor** out_processor);

/** NULL is accepted. */
QAVRA_API void qavra_video_processor_destroy(QavraVideoProcessor* processor);

/** Applies from the next frame on. */
QAVRA_API QavraError qavra_video_processor_set_config(QavraVideoProcessor* processor,
                                                      const QavraVideoProcessorConfig* config);

/**
 * Converts `in` into the planes of `out`. The caller sets the planes, strides and plane_bytes of `out`; the call sets
 * its other fields. It writes every pixel and no other byte.
 *
 * Errors: INVALID_ARGUMENT when a plane of either frame is too small; VIDEO_PROCESSING_RUNTIME_FAILED.
 */
QAVRA_API QavraError qavra_video_processor_process(QavraVideoProcessor* processor, const QavraVideoPixelFrame* in,
                                                   QavraVideoPixelFrame* out);

/** Frees what the processor keeps from frame to frame. */
QAVRA_API QavraError qavra_video_processor_reset(QavraVideoProcessor* processor);

QAVRA_END_DECLS

#endif /* QAVRA_VIDEO_PROCESSING_H */
