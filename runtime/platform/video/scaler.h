#pragma once

#include "platform/video/picture.h"

namespace qavra::platform {

struct ScaleResult {
  bool supported = false;  ///< The conversion could be set up.
  int rows = 0;            ///< Rows written, or an FFmpeg error.
  bool complete = false;

  explicit operator bool() const { return complete; }
};

/// Scales and converts pictures with a bilinear filter. It fills every pixel of the destination and touches no other
/// byte of either picture.
///
/// libswscale promises neither: it works in blocks of pixels, and at the end of a tight row it runs over or stops
/// short. Pictures at risk of that pass through a padded copy. The context and the copies are kept while the shapes
/// stay the same. One thread at a time.
class Scaler {
 public:
  ScaleResult convert(const Picture& from, const Picture& to);

 private:
  bool prepare(const PictureShape& from, const PictureShape& to);

  PictureShape from_;
  PictureShape to_;
  ffmpeg::Scaler context_;
  ffmpeg::Frame padded_from_;
  ffmpeg::Frame padded_to_;
};

}  // namespace qavra::platform
