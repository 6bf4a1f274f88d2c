/// A scene like a camera's: moving, detailed and noisy, so that it takes the whole bit rate. FFmpeg makes it once for
/// the whole run, as raw NV12 pictures, which the processes that need them read.
#pragma once

#include <qavra/media.h>

#include <string>
#include <vector>

namespace qavra::bench {

/// Where a role finds the scene.
inline constexpr char kSceneVariable[] = "QAVRA_BENCH_SCENE";

/// Writes the scene to `path`: three seconds, which loop without a jump that a key frame does not cover.
void make_scene(const std::string& path);

/// The scene that kSceneVariable names.
class Scene {
 public:
  Scene();

  std::size_t size() const { return pictures_.size(); }
  QavraVideoPixelFrame picture(std::size_t index) const;

 private:
  std::vector<std::string> pictures_;
};

}  // namespace qavra::bench
