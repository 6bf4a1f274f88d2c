#include "platform/video/camera.h"

#include "foundation/environment.h"
#include "platform/video/device_nodes.h"
#include "platform/video/pattern_camera.h"
#include "platform/video/v4l2_camera.h"

namespace qavra::platform {
namespace {

constexpr const char* kPatternCamera = "pattern";

}  // namespace

CameraDiscovery discover_cameras() {
  const std::string chosen = env_string("QAVRA_CAMERA");
  if (chosen == kPatternCamera) return {.cameras = {{.id = kPatternCamera}}};

  CameraDiscovery found;
  for (const std::string& path : chosen.empty() ? list_device_nodes("/dev", "video") : std::vector{chosen}) {
    const V4l2Device device(path);
    if (device.is_camera()) found.cameras.push_back({path, device.position()});
    found.access_denied |= device.access_denied();
  }
  return found;
}

std::unique_ptr<Camera> Camera::open(const CameraInfo& info) {
  if (info.id == kPatternCamera) return make_pattern_camera();
  V4l2Device device(info.id);
  return device.is_camera() ? make_v4l2_camera(std::move(device)) : nullptr;
}

}  // namespace qavra::platform
