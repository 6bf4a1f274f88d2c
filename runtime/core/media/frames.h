/// The pipelines' own copies of frames, which outlive the call that brought them. Times are monotonic microseconds.
#pragma once

#include <qavra/media.h>

#include <array>
#include <cstdint>
#include <vector>

namespace qavra::media {

inline constexpr int64_t kUsPerMs = 1000;
inline constexpr int64_t kUsPerSecond = 1'000'000;

/// Stands for "none" where a presentation time is expected.
inline constexpr int64_t kNoPts = -1;

/// When a frame passed the stations of a downlink; 0 for those still ahead.
struct DownlinkLocalLatencyTrace {
  uint64_t trace_id = 0;  // 0 for a frame that is not traced.
  int64_t ingress_us = 0;
  int64_t decode_start_us = 0;
  int64_t output_ready_us = 0;
};

struct QavraMediaEncodedPacket {
  QavraMediaCodec codec = 0;
  QavraAudioFormat audio_format{};
  QavraVideoBitstreamFormat bitstream_format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t pts_us = 0;
  int64_t duration_us = 0;  // 0 when unknown.
  bool key_frame = false;
  DownlinkLocalLatencyTrace trace;
  std::vector<uint8_t> payload;
};

struct QavraMediaDecodedFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  QavraVideoPixelFormat pixel_format = 0;
  int64_t pts_us = 0;
  uint32_t plane_count = 0;
  std::array<uint32_t, QAVRA_VIDEO_MAX_PLANES> strides{};
  std::array<std::vector<uint8_t>, QAVRA_VIDEO_MAX_PLANES> planes;
};

}  // namespace qavra::media
