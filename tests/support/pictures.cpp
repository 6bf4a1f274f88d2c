/*
 * Builds, packs and compares test pictures in three pixel formats. planes_of holds the plane sizes
 * that packed_size, the Picture constructor and for_each_row rely on, so a new format starts there
 * and in samples_at. Whole rows go through for_each_row, single pixels through samples_at. Each
 * plane of a Picture ends at a protected page, so code that walks rows must not touch padding
 * after the last one.
 */
#include "support/pictures.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace qavra::test {
namespace {

struct Plane {
  std::size_t row_bytes;
  std::size_t rows;
};

std::vector<Plane> planes_of(const PictureShape& shape) {
  const Plane luma{shape.width, shape.height};
  // Chroma rounds up so that odd edges keep their colour: 5x3 has 3x2 chroma. That makes 15 + 6 +
  // 6 = 27 bytes in I420, 15 + 12 = 27 in NV12, and 60 in RGBA.
  const Plane chroma{(shape.width + 1) / 2, (shape.height + 1) / 2};
  if (shape.format == kI420) return {luma, chroma, chroma};
  if (shape.format == kNv12) return {luma, {2 * chroma.row_bytes, chroma.rows}};
  return {{4 * luma.row_bytes, luma.rows}};
}

/// Calls visit(row, its visible bytes, the padding after it) for each row of each plane.
template <typename Visit>
void for_each_row(const QavraVideoPixelFrame& frame, Visit visit) {
  std::size_t index = 0;
  for (const Plane& plane : planes_of({frame.width, frame.height, frame.pixel_format})) {
    const std::size_t stride = frame.strides[index];
    for (std::size_t y = 0; y < plane.rows; ++y) {
      visit(frame.planes[index] + y * stride, plane.row_bytes, y + 1 < plane.rows ? stride - plane.row_bytes : 0);
    }
    ++index;
  }
}

/// The three bytes that hold a pixel's R, G, B or Y, U, V.
std::array<std::uint8_t*, 3> samples_at(const QavraVideoPixelFrame& frame, std::size_t x, std::size_t y) {
  const auto at = [&](int plane, std::size_t column, std::size_t row) {
    return frame.planes[plane] + row * frame.strides[plane] + column;
  };
  if (frame.pixel_format == kRgba) return {at(0, 4 * x, y), at(0, 4 * x + 1, y), at(0, 4 * x + 2, y)};
  // In NV12, x / 2 * 2 rounds down to the start of a U, V pair: columns 4 and 5 both use bytes 4
  // and 5.
  if (frame.pixel_format == kNv12) return {at(0, x, y), at(1, x / 2 * 2, y / 2), at(1, x / 2 * 2 + 1, y / 2)};
  return {at(0, x, y), at(1, x / 2, y / 2), at(2, x / 2, y / 2)};
}

/// BT.601, limited range, as is the way back in colour_at.
std::array<double, 3> to_yuv(const Rgb& c) {
  // The offsets 16 and 128 carry an extra 0.5 so that the cast to a byte in quadrants rounds.
  // rgb(220, 30, 30) becomes 91.1, 100.4, 211.9 and is stored as 91, 100, 211.
  return {16.5 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b, 128.5 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b,
          128.5 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b};
}

}  // namespace

bool Rgb::is_near(const Rgb& other, int tolerance) const {
  return std::max({std::abs(r - other.r), std::abs(g - other.g), std::abs(b - other.b)}) <= tolerance;
}

std::ostream& operator<<(std::ostream& out, const Rgb& colour) {
  return out << "rgb(" << colour.r << ", " << colour.g << ", " << colour.b << ")";
}

std::size_t PictureShape::packed_size() const {
  std::size_t size = 0;
  for (const Plane& plane : planes_of(*this)) size += plane.row_bytes * plane.rows;
  return size;
}

Picture::Picture(const PictureShape& shape, std::uint32_t row_padding, std::uint8_t fill)
    : frame_{.width = shape.width, .height = shape.height, .pixel_format = shape.format}, fill_(fill) {
  const std::size_t page = sysconf(_SC_PAGESIZE);
  for (const Plane& plane : planes_of(shape)) {
    // With 5x3 luma, 3 bytes of padding and pages of 4096, bytes is 8 * 3 - 3 = 21, usable is
    // 4096, and the plane starts at offset 4075 of an 8192-byte mapping.
    const std::size_t bytes = (plane.row_bytes + row_padding) * plane.rows - row_padding;
    const std::size_t usable = (bytes + page - 1) / page * page;
    // The whole range starts out inaccessible and all but its last page is then opened, which
    // leaves that page as the guard.
    void* const start = mmap(nullptr, usable + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED || mprotect(start, usable, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
    mappings_.emplace_back(start, [size = usable + page](void* mapping) { munmap(mapping, size); });

    const std::uint32_t index = frame_.plane_count++;
    frame_.planes[index] = static_cast<std::uint8_t*>(start) + usable - bytes;
    frame_.strides[index] = plane.row_bytes + row_padding;
    frame_.plane_bytes[index] = bytes;
    std::memset(frame_.planes[index], fill, bytes);
  }
}

Picture Picture::from_packed(const PictureShape& shape, std::string_view bytes, std::uint32_t row_padding) {
  if (bytes.size() != shape.packed_size()) throw std::invalid_argument("the bytes are not one picture");
  const Picture picture(shape, row_padding);
  for_each_row(picture.frame_, [&](std::uint8_t* row, std::size_t size, std::size_t) {
    std::memcpy(row, bytes.data(), size);
    bytes.remove_prefix(size);
  });
  return picture;
}

Picture Picture::quadrants(const PictureShape& shape, std::uint32_t row_padding) {
  const Picture picture(shape, row_padding, 0xff);  // Which leaves RGBA opaque.
  for (std::uint32_t y = 0; y < shape.height; ++y) {
    for (std::uint32_t x = 0; x < shape.width; ++x) {
      // An odd size gives its middle row or column to the top or left: of 3 rows, 0 and 1 are top.
      const Rgb& colour = kQuadrants[(2 * y >= shape.height ? 2 : 0) + (2 * x >= shape.width ? 1 : 0)];
      const auto values =
          shape.format == kRgba ? std::array{1.0 * colour.r, 1.0 * colour.g, 1.0 * colour.b} : to_yuv(colour);
      const auto samples = samples_at(picture.frame_, x, y);
      // Pixels that share a chroma sample overwrite it in turn, so the last one in the scan
      // decides its colour.
      for (int i = 0; i < 3; ++i) *samples[i] = static_cast<std::uint8_t>(values[i]);
    }
  }
  return picture;
}

QavraVideoPixelFrame Picture::frame(std::int64_t pts_us) const {
  // The copy points into this picture's planes, so it is good only while the picture or a copy of
  // it lives.
  QavraVideoPixelFrame frame = frame_;
  frame.pts_us = pts_us;
  return frame;
}

std::string Picture::packed() const { return test::packed(frame_); }

bool Picture::padding_is_untouched() const {
  bool untouched = true;
  for_each_row(frame_, [&](const std::uint8_t* row, std::size_t size, std::size_t padding) {
    untouched &= std::all_of(row + size, row + size + padding, [&](std::uint8_t byte) { return byte == fill_; });
  });
  return untouched;
}

std::string packed(const QavraVideoPixelFrame& frame) {
  std::string bytes;
  for_each_row(frame, [&](const std::uint8_t* row, std::size_t size, std::size_t) {
    bytes.append(reinterpret_cast<const char*>(row), size);
  });
  return bytes;
}

Rgb colour_at(const QavraVideoPixelFrame& frame, std::uint32_t x, std::uint32_t y) {
  const auto samples = samples_at(frame, x, y);
  if (frame.pixel_format == kRgba) return {*samples[0], *samples[1], *samples[2]};
  const double luma = 1.164 * (*samples[0] - 16);
  const int u = *samples[1] - 128;
  const int v = *samples[2] - 128;
  // Adding 0.5 before the cast rounds, and the clamp catches values outside a byte. The stored 91,
  // 100, 211 comes back as rgb(220, 31, 31), which is_near accepts.
  const auto byte = [](double value) { return std::clamp(static_cast<int>(value + 0.5), 0, 255); };
  return {byte(luma + 1.596 * v), byte(luma - 0.392 * u - 0.813 * v), byte(luma + 2.017 * u)};
}

double psnr(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return 0;
  const auto* const first = reinterpret_cast<const std::uint8_t*>(a.data());
  const auto* const second = reinterpret_cast<const std::uint8_t*>(b.data());
  double error = 0;
  for (std::size_t i = 0, size = a.size(); i < size; ++i) error += (first[i] - second[i]) * (first[i] - second[i]);
  // Equal input would divide by zero. If each byte is off by 1, the mean squared error is 1 and
  // the result about 48.1 dB.
  return error == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * a.size() / error);
}

}  // namespace qavra::test
