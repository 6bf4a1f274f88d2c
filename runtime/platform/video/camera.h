/// Cameras: the V4L2 devices of the machine, or what QAVRA_CAMERA names, a device path or "pattern".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/picture.h"

namespace qavra::platform {

enum class CameraPosition { kUnspecified, kFront, kBack };

struct CameraInfo {
  std::string id;
  CameraPosition position = CameraPosition::kUnspecified;
};

struct CameraDiscovery {
  std::vector<CameraInfo> cameras;  ///< The default camera first.
  bool access_denied = false;       ///< There is a device that the process may not open.
};

CameraDiscovery discover_cameras();

/// Frames per second. A camera with a few fixed rates has a range of one value for each.
struct FrameRateRange {
  double min = 0;
  double max = 0;
};

struct CameraFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<FrameRateRange> rates;
  std::uint32_t encoding = 0;  ///< How the device sends the pixels. Frames are delivered as NV12 whatever this is.
};

/// An open camera. Its owner calls it from one thread at a time, and never from the frame handler.
class Camera {
 public:
  /// Runs on the camera's own thread with an NV12 picture that is valid during the call. Frames that come due
  /// meanwhile are dropped, all but the latest.
  using FrameHandler = std::function<void(const Picture& picture, std::int64_t pts_us)>;

  /// Empty on failure.
  static std::unique_ptr<Camera> open(const CameraInfo& info);

  virtual ~Camera() = default;

  virtual std::vector<CameraFormat> formats() const = 0;
  /// The format that the device is set to, if that can be delivered.
  virtual std::optional<CameraFormat> active_format() const = 0;

  /// Chooses what the next start captures.
  virtual void configure(const CameraFormat& format, double frame_duration_s) = 0;

  virtual bool start(FrameHandler on_frame) = 0;
  /// Returns when the handler has run for the last time. Does nothing if the camera is not running.
  virtual void stop() = 0;
};

constexpr const char* kCameraThreadName = "qavra-apple_vin";

}  // namespace qavra::platform
