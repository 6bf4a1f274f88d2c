/*
 * Scores each format of a camera by the squared differences of width, height and frame rate, and
 * keeps the lowest score. A format's rate is settled first, from the ranges it names, and then
 * enters its score. Nothing is kept between calls. The selected camera is a pointer into the
 * caller's span, which must outlive it.
 */
#include "video/apple/camera_format.h"

#include <algorithm>
#include <cmath>

namespace qavra::video {
namespace {

constexpr double kAssumedRate = 15;
constexpr double kRateWeight = 100;

/// A request in the upper half of a range gets the range's best: 20 from [1, 30] selects 30.
double candidate_rate(const platform::FrameRateRange& range, double wanted) {
  const double rate = std::clamp(wanted, range.min, range.max);
  // A wish below the middle stays as it is: 5 from [1, 30] gives 5, since 4 < 25. The exact middle
  // goes to the maximum.
  return rate - range.min < range.max - rate ? rate : range.max;
}

double squared(double value) { return value * value; }

}  // namespace

const platform::CameraInfo* select_camera(std::span<const platform::CameraInfo> cameras,
                                          QavraVideoCameraFacing facing) {
  using platform::CameraPosition;
  const auto wanted = facing == QAVRA_VIDEO_CAMERA_FACING_BACK ? CameraPosition::kBack : CameraPosition::kFront;
  const auto found = std::ranges::find(cameras, wanted, &platform::CameraInfo::position);
  if (found != cameras.end()) return &*found;
  return cameras.empty() ? nullptr : &cameras.front();
}

std::uint32_t FormatChoice::fps() const { return static_cast<std::uint32_t>(std::max(std::lround(rate), 1L)); }

FormatChoice format_distance(const platform::CameraFormat& format, const QavraVideoIoConfig& request) {
  const double wanted = request.fps;
  FormatChoice choice{.format = format, .rate = kAssumedRate};
  for (const platform::FrameRateRange& range : format.rates) {
    const double rate = candidate_rate(range, wanted);
    // The first range is taken however far off it is. Otherwise the assumed rate could win: with
    // 15 wanted and a range of [30, 30], the choice would stay at 15, which the format does not
    // offer.
    if (!choice.frame_duration_s || std::abs(rate - wanted) < std::abs(choice.rate - wanted)) {
      choice.rate = rate;
      choice.frame_duration_s = 1 / rate;
    }
  }
  // The factor 1.0 moves the subtraction into double, so a format smaller than the request gives a
  // negative difference and not an unsigned wrap.
  choice.distance = squared(1.0 * format.width - request.width) + squared(1.0 * format.height - request.height) +
                    kRateWeight * squared(choice.rate - wanted);
  return choice;
}

std::optional<FormatChoice> select_format(std::span<const platform::CameraFormat> formats,
                                          const QavraVideoIoConfig& request) {
  std::optional<FormatChoice> best;
  for (const platform::CameraFormat& format : formats) {
    FormatChoice choice = format_distance(format, request);
    if (!best || choice.distance < best->distance) best = std::move(choice);
  }
  return best;
}

}  // namespace qavra::video
