/*
 * Has FFmpeg write raw NV12 pictures to a file, then loads that file and lends single pictures out
 * of it. make_scene must have run, and the environment must name its file, before a Scene is
 * built. Both sides take the picture size and count from the same constants, so a file of another
 * length is refused.
 */
#include "media/scene.h"

#include <cstdlib>
#include <stdexcept>

#include "media/format.h"
#include "support/files.h"
#include "support/process.h"

namespace qavra::bench {
namespace {

constexpr std::uint32_t kLumaBytes = kWidth * kHeight;
// NV12 adds half as much chroma as luma: 921,600 + 460,800 = 1,382,400 bytes a picture.
constexpr std::uint32_t kPictureBytes = kLumaBytes * 3 / 2;

}  // namespace

void make_scene(const std::string& path) {
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  // A moving test card, with the grain of a small camera sensor in every picture.
  test::output_of({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                   "testsrc2=size=" + size + ":rate=" + std::to_string(kFps), "-vf", "noise=alls=14:allf=t",
                   "-frames:v", std::to_string(kKeyFrameInterval), "-pix_fmt", "nv12", "-f", "rawvideo", "-y", path});
}

Scene::Scene() {
  const char* const path = std::getenv(kSceneVariable);
  if (!path) throw std::runtime_error("no scene was made");
  const std::string bytes = test::read_file(path);
  if (bytes.size() != std::size_t{kPictureBytes} * kKeyFrameInterval) throw std::runtime_error("the scene is cut");
  for (std::size_t at = 0; at < bytes.size(); at += kPictureBytes) pictures_.push_back(bytes.substr(at, kPictureBytes));
}

// Wraps around, so index 90 gives picture 0 again. The frame points into pictures_ and holds only
// while this Scene lives.
QavraVideoPixelFrame Scene::picture(std::size_t index) const {
  auto* const bytes = reinterpret_cast<std::uint8_t*>(const_cast<char*>(pictures_[index % size()].data()));
  return {.width = kWidth,
          .height = kHeight,
          .pixel_format = QAVRA_VIDEO_PIXEL_FORMAT_NV12,
          .plane_count = 2,
          .planes = {bytes, bytes + kLumaBytes},
          .strides = {kWidth, kWidth},
          .plane_bytes = {kLumaBytes, kLumaBytes / 2}};
}

}  // namespace qavra::bench
