/// Choosing the camera, and its format closest to a request. Pure functions.
#pragma once

#include <qavra/video_apple.h>

#include <optional>
#include <span>

#include "platform/video/camera.h"

namespace qavra::video {

/// The first camera that faces that way, else the default one. NULL if there is none.
const platform::CameraInfo* select_camera(std::span<const platform::CameraInfo> cameras, QavraVideoCameraFacing facing);

struct FormatChoice {
  platform::CameraFormat format;
  double rate = 0;
  std::optional<double> frame_duration_s;  ///< Unknown for a format that names no rates.
  double distance = 0;

  /// The rate as a device configuration reports it: whole, and at least 1.
  std::uint32_t fps() const;
};

/// How far a format is from the request at its most fitting rate. One frame per second weighs as much as ten pixels.
FormatChoice format_distance(const platform::CameraFormat& format, const QavraVideoIoConfig& request);

/// The closest format; of equals the first.
std::optional<FormatChoice> select_format(std::span<const platform::CameraFormat> formats,
                                          const QavraVideoIoConfig& request);

}  // namespace qavra::video
