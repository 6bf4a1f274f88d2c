/*
 * The camera and the window. On Linux the camera is a V4L2 device and the window belongs to the X server that DISPLAY
 * names. A thread of the library serves the window: the application needs no event loop.
 *
 * video_io.h has the functions that drive and destroy these devices. Any thread may call those below. Each gives
 * INVALID_ARGUMENT for a NULL argument, or for a device that another factory made.
 */
#ifndef QAVRA_VIDEO_APPLE_H
#define QAVRA_VIDEO_APPLE_H

#include <qavra/video_io.h>

QAVRA_BEGIN_DECLS

typedef uint32_t QavraVideoCameraFacing;
enum { QAVRA_VIDEO_CAMERA_FACING_FRONT = 0, QAVRA_VIDEO_CAMERA_FACING_BACK = 1 };

typedef struct QavraVideoAppleAvfoundationVinOptions {
  QavraVideoCameraFacing facing; /**< If no camera faces this way, the default one is used. */
} QavraVideoAppleAvfoundationVinOptions;

/** Makes a closed camera, which delivers NV12. `*out_vin` is written only on success. */
QAVRA_API QavraError qavra_video_apple_create_avfoundation_vin(QavraVideoVin** out_vin);

/** Errors: IN_USE while the camera is open. */
QAVRA_API QavraError qavra_video_apple_avfoundation_vin_set_options(
    QavraVideoVin* vin, const QavraVideoAppleAvfoundationVinOptions* options);

/** Writes BACK if the open camera says that it faces back, else FRONT. Errors: NOT_OPEN. */
QAVRA_API QavraError qavra_video_apple_avfoundation_vin_get_actual_facing(QavraVideoVin* vin, int32_t* out_facing);

/** A picture with the bytes B, G, R, A for each pixel. */
typedef struct QavraVideoPixelBuffer {
  uint32_t width;
  uint32_t height;
  uint32_t stride; /**< Bytes from one row to the next. */
  const uint8_t* data;
} QavraVideoPixelBuffer;

/**
 * Runs on the rendering thread, one call at a time, with no lock held. The picture is valid during the call.
 * Anything but 0 fails the render.
 */
typedef int (*QavraVideoPixelBufferCallback)(const QavraVideoPixelBuffer* bgra, void* user_data);

typedef uint32_t QavraVideoAppleVoutTarget;
enum {
  QAVRA_VIDEO_APPLE_VOUT_TARGET_DEFAULT = 0, /**< A window. */
  QAVRA_VIDEO_APPLE_VOUT_TARGET_WINDOW = 1,
  QAVRA_VIDEO_APPLE_VOUT_TARGET_PIXEL_BUFFER = 2 /**< The callback; needs no display. */
};

/** The two slots lie side by side in the middle of the screen, each a quarter of its height. */
typedef uint32_t QavraVideoAppleVoutPlacement;
enum {
  QAVRA_VIDEO_APPLE_VOUT_PLACEMENT_NONE = 0, /**< At (200, 200), twice the opened size. */
  QAVRA_VIDEO_APPLE_VOUT_PLACEMENT_LEFT = 1,
  QAVRA_VIDEO_APPLE_VOUT_PLACEMENT_RIGHT = 2
};

typedef struct QavraVideoAppleCoreVideoVoutOptions {
  QavraVideoAppleVoutTarget target;
  QavraVideoPixelBufferCallback callback; /**< Required for the PIXEL_BUFFER target. */
  void* user_data;
  const char* window_title; /**< UTF-8. NULL or empty: a default. */
  QavraVideoAppleVoutPlacement placement;
  uint32_t has_frame; /**< Non-zero: the four fields below, unless the size is 0, override the placement. */
  int32_t x;          /**< The window's bottom left corner, in pixels from the screen's bottom left corner. */
  int32_t y;
  uint32_t width;
  uint32_t height;
} QavraVideoAppleCoreVideoVoutOptions;

/**
 * Makes a closed output that shows pictures in a window of its own, or hands them over as BGRA. Frames are scaled to
 * the opened size; a picture fills the window, centred, and what overflows is cropped. This is the only output that
 * can take the pictures of the hardware decoder.
 */
QAVRA_API QavraError qavra_video_apple_create_core_video_vout(QavraVideoVout** out_vout);

/** The options and the title are copied. Errors: INVALID_ARGUMENT, also while the output is open. */
QAVRA_API QavraError qavra_video_apple_core_video_vout_set_options(QavraVideoVout* vout,
                                                                   const QavraVideoAppleCoreVideoVoutOptions* options);

QAVRA_END_DECLS

#endif /* QAVRA_VIDEO_APPLE_H */
