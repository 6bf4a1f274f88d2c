#include "video/output_unit.h"

#include <algorithm>

#include "foundation/error.h"
#include "foundation/live_handles.h"
#include "foundation/logger.h"
#include "video/device.h"

namespace qavra::video {
namespace {

constexpr Logger kLog{"video_io_api"};

struct KindNames {
  QavraVideoOutputUnitKind kind;
  const char* name;
  const char* release_on_render;
  const char* release_on_discard;
};

constexpr KindNames kKinds[] = {
    {QavraVideoOutputUnitKind::kPixelFrame, "PIXEL_FRAME", "none", "none"},
    {QavraVideoOutputUnitKind::kAndroidMediaCodecBuffer, "ANDROID_MEDIACODEC_BUFFER", "render_true", "render_false"},
    {QavraVideoOutputUnitKind::kAppleCvPixelBuffer, "APPLE_CVPIXELBUFFER", "handoff", "release_only"},
    {QavraVideoOutputUnitKind::kOhosAvCodecBuffer, "OHOS_AVCODEC_BUFFER", "render_true", "render_false"},
};

const KindNames* find_kind(QavraVideoOutputUnitKind kind) {
  const auto found = std::ranges::find(kKinds, kind, &KindNames::kind);
  return found != std::end(kKinds) ? found : nullptr;
}

unsigned number_of(QavraVideoOutputUnitKind kind) { return static_cast<unsigned>(kind); }

struct Consumer {
  const char* name;
  bool needs_vout;
  decltype(&QavraVideoOutputPayloadOps::render) slot;
};

constexpr Consumer kRender{"render_output", true, &QavraVideoOutputPayloadOps::render};
constexpr Consumer kDiscard{"discard_output", false, &QavraVideoOutputPayloadOps::discard};

bool can_consume(const Consumer& consumer, QavraVideoVout* vout, QavraVideoOutputUnit* unit) {
  const QavraVideoOutputPayload* const payload = unit ? unit->payload : nullptr;
  if (!payload || (consumer.needs_vout && !vout)) {
    kLog.error("[%s] failed reason=invalid_argument vout=%p unit=%p payload=%p", consumer.name, vout, unit, payload);
  } else if (!find_kind(unit->kind)) {
    kLog.error("[%s] failed reason=unsupported_kind kind=%u", consumer.name, number_of(unit->kind));
  } else if (payload->kind != unit->kind || !payload->ops) {
    kLog.error("[%s] failed reason=payload_contract_mismatch unit_kind=%u payload_kind=%u", consumer.name,
               number_of(unit->kind), number_of(payload->kind));
  } else if (!(payload->ops->*consumer.slot)) {
    kLog.error("[%s] failed reason=payload_consumer_missing kind=%u", consumer.name, number_of(unit->kind));
  } else {
    return true;
  }
  return false;
}

void log_if_failed(const Consumer& consumer, const QavraVideoOutputUnit& unit, QavraError result) {
  if (result) kLog.warn("[%s] consumed_with_error kind=%u result=%d", consumer.name, number_of(unit.kind), result);
}

const char* render_result_name(QavraError result) {
  if (result == QAVRA_ERROR_VIDEO_OUTPUT_TARGET_UNAVAILABLE) return "target_unavailable";
  return result ? "failed" : "accepted";
}

}  // namespace

const char* output_unit_kind_name(QavraVideoOutputUnitKind kind) {
  const KindNames* const names = find_kind(kind);
  return names ? names->name : "unknown";
}

QavraError qavra_video_vout_render_output(QavraVideoVout* vout, QavraVideoOutputUnit* unit) {
  if (!can_consume(kRender, vout, unit)) return emit(QAVRA_ERROR_INVALID_ARGUMENT);
  // The application may destroy a vout that a downlink still renders into. Its destroy waits for this render.
  const LiveCall live(vout);
  if (!live) {
    kLog.error("[render_output] failed reason=vout_destroyed vout=%p", vout);
    qavra_video_vout_discard_output(nullptr, unit);
    return emit(QAVRA_ERROR_ALREADY_DESTROYED);
  }
  const QavraError result = unit->payload->ops->render(vout, unit->payload);
  if (result != QAVRA_ERROR_VIDEO_OUTPUT_TARGET_UNAVAILABLE) unit->payload = nullptr;

  static LogThrottle throttle;
  if (throttle.tick()) {
    const KindNames& names = *find_kind(unit->kind);
    kLog.info(
        "[render_output] event=video_vout_render unit_kind=%s pts_us=%lld render_result=%s release_mode=%s error=%s",
        names.name, ll{unit->pts_us}, render_result_name(result), names.release_on_render,
        qavra_error_to_string(result));
    log_if_failed(kRender, *unit, result);
  }
  return result;
}

QavraError qavra_video_vout_discard_output(QavraVideoVout* vout, QavraVideoOutputUnit* unit) {
  if (!can_consume(kDiscard, vout, unit)) return emit(QAVRA_ERROR_INVALID_ARGUMENT);
  const QavraError result = unit->payload->ops->discard(vout, unit->payload);
  unit->payload = nullptr;

  static LogThrottle throttle;
  if (throttle.tick()) {
    const KindNames& names = *find_kind(unit->kind);
    kLog.info(
        "[discard_output] event=video_vout_discard unit_kind=%s pts_us=%lld discard_reason=consumer_discard "
        "release_mode=%s error=%s",
        names.name, ll{unit->pts_us}, names.release_on_discard, qavra_error_to_string(result));
    log_if_failed(kDiscard, *unit, result);
  }
  return result;
}

}  // namespace qavra::video
