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

/// Whole blocks in aligned rows without gaps, which libswscale might copy along. The usual sizes (640, 1280 and 1920
/// wide) are like that, and so need no copy.
bool is_safe_in_place(const Picture& picture) {
  if (picture.padded) return true;
  const auto is_aligned = [](const std::uint8_t* plane) {
    return reinterpret_cast<std::uintptr_t>(plane) % kVectorAlignment == 0;
  };
  const PictureShape& shape = picture.shape;
  std::array<int, 4> row_bytes{};
  av_image_fill_linesizes(row_bytes.data(), shape.format, shape.width);
  return shape.width % kWidestBlockPixels == 0 && shape.height % 2 == 0 && picture.strides == row_bytes &&
         std::ranges::all_of(picture.planes, is_aligned);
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

  // These flags turn off shortcuts that work on pairs of pixels: at an odd width they would mix the bytes after a row
  // into its last pixel, or leave that pixel out.
  const int flags =
      SWS_BILINEAR | (from.width % 2 != 0 ? SWS_FULL_CHR_H_INP : 0) | (to.width % 2 != 0 ? SWS_ACCURATE_RND : 0);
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
