#pragma once

#include "platform/video/v4l2_device.h"

namespace qavra::platform {

/// A camera that streams from a V4L2 device through memory-mapped buffers.
std::unique_ptr<Camera> make_v4l2_camera(V4l2Device device);

}  // namespace qavra::platform
