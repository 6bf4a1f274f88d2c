#include <qavra/video_processing.h>

#include <new>

#include "foundation/environment.h"
#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"
#include "foundation/logger.h"
#include "platform/video/scaler.h"
#include "video/frame_picture.h"

struct QavraVideoProcessor {
  QavraVideoProcessorConfig config;
  qavra::platform::Scaler scaler;
};

namespace qavra::video {
namespace {

constexpr Logger kLog{"video_processing"};

bool is_valid(const QavraVideoProcessorConfig* config) {
  return config && (config->out_width == 0) == (config->out_height == 0) &&
         is_configurable_pixel_format(config->out_pixel_format);
}

QavraError refuse(const char* event) {
  kLog.error("[%s] failed reason=invalid_argument", event);
  return QAVRA_ERROR_INVALID_ARGUMENT;
}

/// The caller's planes, described as the picture that they are to receive.
/// For a handle that is null, or has been destroyed.
QavraError refuse_stale(const char* event, const QavraVideoProcessor* handle) {
  if (!handle) return refuse(event);
  kLog.error("[%s] failed reason=processor_destroyed processor=%p", event, handle);
  return QAVRA_ERROR_ALREADY_DESTROYED;
}

QavraVideoPixelFrame describe_output(const QavraVideoProcessorConfig& config, const QavraVideoPixelFrame& in,
                                     QavraVideoPixelFrame out) {
  out.width = config.out_width != 0 ? config.out_width : in.width;
  out.height = config.out_height != 0 ? config.out_height : in.height;
  out.pixel_format =
      config.out_pixel_format != QAVRA_VIDEO_PIXEL_FORMAT_DEFAULT ? config.out_pixel_format : in.pixel_format;
  out.pts_us = in.pts_us;
  out.plane_count = qavra_video_processing_expected_plane_count(out.pixel_format);
  return out;
}

QavraError process(QavraVideoProcessor& processor, const QavraVideoPixelFrame& in, QavraVideoPixelFrame& out) {
  const QavraVideoPixelFrame output = describe_output(processor.config, in, out);
  if (!is_valid_frame_layout(&in) || !is_valid_frame_layout(&output)) return refuse("processor_process");

  const platform::ScaleResult scaled = processor.scaler.convert(picture_of(in), picture_of(output));
  if (!scaled.supported) {
    kLog.error("[processor_process] failed reason=sws_context_null");
    return QAVRA_ERROR_VIDEO_PROCESSING_RUNTIME_FAILED;
  }
  if (!scaled.complete) {
    kLog.error("[processor_process] failed reason=sws_scale scaled_height=%d expected=%u", scaled.rows, output.height);
    return QAVRA_ERROR_VIDEO_PROCESSING_RUNTIME_FAILED;
  }
  out = output;
  if (media_trace_enabled()) {
    kLog.debug("[processor_process] done processor=%p in_format=%u out_format=%u out_width=%u out_height=%u result=%d",
               &processor, in.pixel_format, out.pixel_format, out.width, out.height, QAVRA_ERROR_OK);
  }
  return QAVRA_ERROR_OK;
}

}  // namespace
}  // namespace qavra::video

using namespace qavra;
using namespace qavra::video;

QavraError qavra_video_processor_create(const QavraVideoProcessorConfig* config, QavraVideoProcessor** out_processor) {
  kLog.info("[processor_create] start config=%p out_processor=%p", config, out_processor);
  if (out_processor) *out_processor = nullptr;
  if (!out_processor || !is_valid(config)) return refuse("processor_create");
  const std::shared_ptr<QavraVideoProcessor> created = try_make_handle<QavraVideoProcessor>();
  if (!created) {
    kLog.error("[processor_create] failed reason=allocation_failed");
    return QAVRA_ERROR_RESOURCE_EXHAUSTED;
  }
  created->config = *config;
  const QavraError error = exception_barrier([&] {
    *out_processor = publish(created);
    return QAVRA_ERROR_OK;
  });
  if (error) return error;
  kLog.info("[processor_create] done processor=%p result=%d", *out_processor, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

void qavra_video_processor_destroy(QavraVideoProcessor* processor) {
  if (!processor) return kLog.warn("[processor_destroy] skipped reason=processor_null");
  kLog.info("[processor_destroy] start processor=%p", processor);
  if (!end_live_handle(processor)) {
    return kLog.warn("[processor_destroy] skipped reason=processor_destroyed processor=%p", processor);
  }
  kLog.info("[processor_destroy] done");
}

QavraError qavra_video_processor_set_config(QavraVideoProcessor* handle, const QavraVideoProcessorConfig* config) {
  kLog.info("[processor_set_config] start processor=%p config=%p", handle, config);
  const std::shared_ptr<QavraVideoProcessor> processor = live_handle(handle);
  if (!processor) return refuse_stale("processor_set_config", handle);
  if (!is_valid(config)) return refuse("processor_set_config");
  *processor = {.config = *config};
  kLog.info("[processor_set_config] done processor=%p result=%d", handle, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

QavraError qavra_video_processor_process(QavraVideoProcessor* handle, const QavraVideoPixelFrame* in,
                                         QavraVideoPixelFrame* out) {
  const std::shared_ptr<QavraVideoProcessor> processor = live_handle(handle);
  if (!processor) return refuse_stale("processor_process", handle);
  if (!in || !out) return refuse("processor_process");
  return exception_barrier([&] { return process(*processor, *in, *out); });
}

QavraError qavra_video_processor_reset(QavraVideoProcessor* handle) {
  kLog.info("[processor_reset] start processor=%p", handle);
  const std::shared_ptr<QavraVideoProcessor> processor = live_handle(handle);
  if (!handle) {
    kLog.error("[processor_reset] failed reason=processor_null");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  if (!processor) return refuse_stale("processor_reset", handle);
  processor->scaler = {};
  kLog.info("[processor_reset] done processor=%p result=%d", handle, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}
