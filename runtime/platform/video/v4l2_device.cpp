/*
 * Asks a V4L2 device node what it is and which formats it offers. Each query goes through request,
 * which leaves errno for the caller. Formats are built by trying each known encoding, listing its
 * sizes and then the frame rates of each size. The enumerations count an index up until the driver
 * refuses it, so an encoding that the device lacks simply adds nothing.
 */
#include "platform/video/v4l2_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "platform/video/camera_frame_converter.h"

namespace qavra::platform {
namespace {

/// What a device that takes any size within limits is said to offer, besides its largest size.
constexpr v4l2_frmsize_discrete kCommonSizes[] = {{320, 180}, {320, 240},  {640, 360},  {640, 480},
                                                  {960, 540}, {1280, 720}, {1920, 1080}};

// Steps count from the minimum, not from zero: with a minimum of 120 and a step of 8, 240 fits but
// 180 does not, as 60 % 8 is 4. A step of 0 is taken as 1.
bool is_on_step(std::uint32_t value, std::uint32_t min, std::uint32_t max, std::uint32_t step) {
  return value >= min && value <= max && (value - min) % std::max(step, 1u) == 0;
}

std::vector<v4l2_frmsize_discrete> sizes_within(const v4l2_frmsize_stepwise& limits) {
  std::vector<v4l2_frmsize_discrete> sizes;
  std::ranges::copy_if(kCommonSizes, std::back_inserter(sizes), [&](const v4l2_frmsize_discrete& size) {
    return is_on_step(size.width, limits.min_width, limits.max_width, limits.step_width) &&
           is_on_step(size.height, limits.min_height, limits.max_height, limits.step_height);
  });
  // The limits themselves vouch for this size, so it needs no check, and the list is never empty.
  sizes.push_back({limits.max_width, limits.max_height});
  return sizes;
}

// V4L2 gives seconds per frame, so the fraction is turned over: 1001/30000 becomes about 29.97. A
// zero numerator gives 0, which describe drops when it is the upper rate.
double rate_of(const v4l2_fract& interval) {
  return interval.numerator != 0 ? static_cast<double>(interval.denominator) / interval.numerator : 0;
}

}  // namespace

// Non-blocking mode makes dequeueing fail with EAGAIN when no frame is ready, which the capture
// loop relies on. The errno test must directly follow the open, before anything else can change
// it.
V4l2Device::V4l2Device(const std::string& path)
    : file_(File::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY)),
      access_denied_(!file_ && (errno == EACCES || errno == EPERM)) {}

bool V4l2Device::request(unsigned long code, void* argument) const {
  int result = 0;
  do {
    result = ioctl(descriptor(), code, argument);
  } while (result < 0 && errno == EINTR);
  return result == 0;
}

bool V4l2Device::is_camera() const {
  constexpr std::uint32_t kNeeded = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  v4l2_capability about{};
  if (!file_ || !request(VIDIOC_QUERYCAP, &about)) return false;
  // The general capabilities cover the whole physical device, while device_caps covers this node
  // alone. A webcam's metadata node may thus list video capture in the first but not in the
  // second.
  const std::uint32_t offered = about.capabilities & V4L2_CAP_DEVICE_CAPS ? about.device_caps : about.capabilities;
  return (offered & kNeeded) == kNeeded;
}

CameraPosition V4l2Device::position() const {
  v4l2_control orientation{.id = V4L2_CID_CAMERA_ORIENTATION};
  if (!request(VIDIOC_G_CTRL, &orientation)) return CameraPosition::kUnspecified;
  switch (orientation.value) {
    case V4L2_CAMERA_ORIENTATION_FRONT: return CameraPosition::kFront;
    case V4L2_CAMERA_ORIENTATION_BACK: return CameraPosition::kBack;
    default: return CameraPosition::kUnspecified;
  }
}

std::vector<CameraFormat> V4l2Device::formats() const {
  std::vector<CameraFormat> formats;
  for (const std::uint32_t encoding : kCameraEncodings) {
    for (const auto& size : sizes_of(encoding)) formats.push_back(describe(encoding, size.width, size.height));
  }
  return formats;
}

std::optional<CameraFormat> V4l2Device::active_format() const {
  v4l2_format format{.type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
  // A reference into the request's argument, so it shows what the driver fills in. The request
  // comes first in the condition below for that reason.
  const v4l2_pix_format& active = format.fmt.pix;
  if (!request(VIDIOC_G_FMT, &format) || std::ranges::count(kCameraEncodings, active.pixelformat) == 0) {
    return std::nullopt;
  }
  return describe(active.pixelformat, active.width, active.height);
}

std::vector<v4l2_frmsize_discrete> V4l2Device::sizes_of(std::uint32_t encoding) const {
  std::vector<v4l2_frmsize_discrete> sizes;
  for (v4l2_frmsizeenum entry{.pixel_format = encoding}; request(VIDIOC_ENUM_FRAMESIZES, &entry); ++entry.index) {
    // A range comes as a single entry, so there is nothing more to enumerate.
    if (entry.type != V4L2_FRMSIZE_TYPE_DISCRETE) return sizes_within(entry.stepwise);
    sizes.push_back(entry.discrete);
  }
  return sizes;
}

CameraFormat V4l2Device::describe(std::uint32_t encoding, std::uint32_t width, std::uint32_t height) const {
  CameraFormat format{.width = width, .height = height, .encoding = encoding};
  for (v4l2_frmivalenum entry{.pixel_format = encoding, .width = width, .height = height};
       request(VIDIOC_ENUM_FRAMEINTERVALS, &entry); ++entry.index) {
    const bool discrete = entry.type == V4L2_FRMIVAL_TYPE_DISCRETE;
    // The longest interval gives the lowest rate, hence the exchange: intervals from 1/60 to 1/5 s
    // become 5 to 60 frames a second. A discrete interval gives a range with equal ends.
    const FrameRateRange range{.min = rate_of(discrete ? entry.discrete : entry.stepwise.max),
                               .max = rate_of(discrete ? entry.discrete : entry.stepwise.min)};
    if (range.max > 0 && range.min <= range.max) format.rates.push_back(range);
    if (!discrete) break;
  }
  return format;
}

}  // namespace qavra::platform
