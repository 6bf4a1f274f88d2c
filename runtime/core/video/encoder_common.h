/// What the two encoder backends do alike.
#pragma once

#include <qavra/video_codec.h>

#include <algorithm>
#include <cstdint>
#include <span>

namespace qavra::video {

inline std::int64_t key_frame_interval(const QavraVideoEncoderConfig& config) { return std::int64_t{3} * config.fps; }
inline std::int64_t bits_per_second(const QavraVideoEncoderConfig& config) {
  return std::int64_t{1000} * config.bitrate_kbps;
}

/// Copies a frame into the caller's buffer and describes it in `out`. False if it does not fit.
inline bool deliver_encoded_frame(const QavraVideoEncoderConfig& config, std::span<const std::uint8_t> bytes,
                                  std::int64_t pts_us, bool key_frame, std::span<std::uint8_t> buffer,
                                  QavraVideoEncodedFrame& out) {
  if (bytes.size() > buffer.size()) return false;
  std::ranges::copy(bytes, buffer.begin());
  out = {.codec = config.codec,
         .bitstream_format = config.bitstream_format,
         .width = config.width,
         .height = config.height,
         .pts_us = pts_us,
         .key_frame = key_frame,
         .data = buffer.data(),
         .size = bytes.size()};
  return true;
}

}  // namespace qavra::video
