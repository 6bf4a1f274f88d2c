#include "platform/video/scaler.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <optional>

namespace qavra::platform {
namespace {

constexpr int kWidestBlockPixels = 64;
constexpr int kVectorAlignment = 16;

/// The usual sizes (640, 1280 and 1920 wide) are whole blocks, and so need no copy.
bool is_safe_in_place(const Picture& picture) {
  const auto aligned_plane = [](const std::uint8_t* plane) {
    return reinterpret_cast<std::uintptr_t>(plane) % kVectorAlignment == 0;
  };
  const auto aligned_stride = [](int stride) { return stride % kVectorAlignment == 0; };
  return picture.padded ||
         (picture.shape.width % kWidestBlockPixels == 0 && picture.shape.height % 2 == 0 &&
          std::ranges::all_of(picture.planes, aligned_plane) && std::ranges::all_of(picture.strides, aligned_stride));
}

/// The picture itself if libswscale may work on it, else a view of `padded`, which is made on first use.
std::optional<Picture> working_picture(const Picture& picture, ffmpeg::Frame& padded) {
  if (is_safe_in_place(picture)) return picture;
  if (!padded) padded = allocate_frame(picture.shape);
  if (!padded) return std::nullopt;
  return view_of(*padded);
}

bool is_possible(const PictureShape& shape) { return av_image_check_size(shape.width, shape.height, 0, nullptr) >= 0; }

ffmpeg::Scaler make_context(const PictureShape& from, const PictureShape& to) {
  ffmpeg::Scaler context(sws_alloc_context());
  if (!context || !is_possible(from) || !is_possible(to)) return nullptr;

  // The shortcuts that accurate rounding turns off work on pairs of pixels, and may leave out an odd last one.
  const int flags = SWS_BILINEAR | (to.width % 2 != 0 ? SWS_ACCURATE_RND : 0);
  const std::pair<const char*, int> options[] = {
      {"srcw", from.width},           {"srch", from.height},        {"src_format", from.format},
      {"src_range", from.full_range}, {"dstw", to.width},           {"dsth", to.height},
      {"dst_format", to.format},      {"dst_range", to.full_range}, {"sws_flags", flags},
  };
  for (const auto& [name, value] : options) {
    if (av_opt_set_int(context.get(), name, value, 0) < 0) return nullptr;
  }
  if (sws_init_context(context.get(), nullptr, nullptr) < 0) return nullptr;
  return context;
}

}  // namespace

ScaleResult Scaler::convert(const Picture& from, const Picture& to) {
  if (from.shape == to.shape) {
    copy_picture(from, to);
    return {.supported = true, .rows = to.shape.height, .complete = true};
  }
  if (!prepare(from.shape, to.shape)) return {};
  const auto source = working_picture(from, padded_from_);
  const auto target = working_picture(to, padded_to_);
  if (!source || !target) return {};

  if (source->planes != from.planes) copy_picture(from, *source);
  const int rows = sws_scale(context_.get(), source->planes.data(), source->strides.data(), 0, from.shape.height,
                             target->planes.data(), target->strides.data());
  const bool complete = rows == to.shape.height;
  if (complete && target->planes != to.planes) copy_picture(*target, to);
  return {.supported = true, .rows = rows, .complete = complete};
}

bool Scaler::prepare(const PictureShape& from, const PictureShape& to) {
  if (context_ && from == from_ && to == to_) return true;
  from_ = from;
  to_ = to;
  padded_from_.reset();
  padded_to_.reset();
  context_ = make_context(from, to);
  return context_ != nullptr;
}

}  // namespace qavra::platform
