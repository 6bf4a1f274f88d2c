/// A decoded picture on its way from a decoder to a vout. Each unit is consumed once: by a discard, or by a render
/// that does not answer VIDEO_OUTPUT_TARGET_UNAVAILABLE.
#pragma once

#include <qavra/video_io.h>

#include <cstdint>

enum class QavraVideoOutputUnitKind : std::uint32_t {
  kNone = 0,
  kPixelFrame = 1,
  kAndroidMediaCodecBuffer = 2,
  kAppleCvPixelBuffer = 3,
  kOhosAvCodecBuffer = 4,
};

struct QavraVideoOutputPayload;

/// Both free the payload, except a render that answers VIDEO_OUTPUT_TARGET_UNAVAILABLE. Neither throws.
struct QavraVideoOutputPayloadOps {
  QavraError (*render)(QavraVideoVout* vout, QavraVideoOutputPayload* payload);
  QavraError (*discard)(QavraVideoVout* vout, QavraVideoOutputPayload* payload);
};

/// The head of a heap record: each kind derives its own, with the picture in it.
struct QavraVideoOutputPayload {
  QavraVideoOutputUnitKind kind;
  const QavraVideoOutputPayloadOps* ops;
};

struct QavraVideoOutputUnit {
  QavraVideoOutputUnitKind kind = QavraVideoOutputUnitKind::kNone;
  std::int64_t pts_us = 0;
  std::int64_t duration_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  QavraVideoOutputPayload* payload = nullptr;  ///< Owned by the unit; NULL once it is consumed.
};

namespace qavra::video {

/// "PIXEL_FRAME", "APPLE_CVPIXELBUFFER", ... or "unknown".
const char* output_unit_kind_name(QavraVideoOutputUnitKind kind);

/// Both give the payload operation's result, or INVALID_ARGUMENT for a malformed unit, which they leave as it is.
extern "C" QavraError qavra_video_vout_render_output(QavraVideoVout* vout, QavraVideoOutputUnit* unit);
/// `vout` may be NULL.
extern "C" QavraError qavra_video_vout_discard_output(QavraVideoVout* vout, QavraVideoOutputUnit* unit);

}  // namespace qavra::video
