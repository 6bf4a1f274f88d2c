#pragma once

#include <linux/videodev2.h>

#include "foundation/file.h"
#include "platform/video/camera.h"

namespace qavra::platform {

/// An open V4L2 node, and what it says about itself.
class V4l2Device {
 public:
  explicit V4l2Device(const std::string& path);

  bool access_denied() const { return access_denied_; }
  /// Whether it streams pictures. Most cameras come with a second node that carries only metadata.
  bool is_camera() const;
  CameraPosition position() const;

  /// The formats that can be delivered as NV12, the cheapest encoding first.
  std::vector<CameraFormat> formats() const;
  std::optional<CameraFormat> active_format() const;

  int descriptor() const { return file_.descriptor(); }
  /// ioctl(2). After a failure errno says why.
  bool request(unsigned long code, void* argument) const;

 private:
  std::vector<v4l2_frmsize_discrete> sizes_of(std::uint32_t encoding) const;
  CameraFormat describe(std::uint32_t encoding, std::uint32_t width, std::uint32_t height) const;

  File file_;
  bool access_denied_;
};

}  // namespace qavra::platform
