#pragma once

#include "platform/video/camera.h"

namespace qavra::platform {

/// A camera that needs no hardware: slanted colour bars that move upwards, in real time.
std::unique_ptr<Camera> make_pattern_camera();

}  // namespace qavra::platform
