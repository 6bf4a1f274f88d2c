// The two ways into the CoreVideo vout: pixel frames, and the native decoder's pixel buffers.
#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"
#include "video/apple/core_video_state.h"
#include "video/apple/core_video_vout.h"
#include "video/frame_rules.h"

namespace qavra::video {
namespace {

constexpr const Logger& kLog = kAppleVoutLog;
constexpr const char* kFrameEvent = "apple_vout_render_frame";
constexpr const char* kBufferEvent = "apple_vout_render_pixel_buffer";

QavraError render_failed(const char* event, const char* reason) {
  return apple_vout_failure(event, reason, QAVRA_ERROR_VIDEO_OUTPUT_RENDER_FAILED);
}

ull elapsed_us(std::int64_t start_us) { return monotonic_time_us() - start_us; }

/// Counts a presentation, and says whether its timing is worth a line: it is one of the first, or slow.
bool count_presentation(AppleVoutState& state, ull total_us) {
  constexpr std::uint64_t kAlwaysLogged = 3;
  constexpr ull kSlowUs = 10'000;
  // The increment is in the left operand, so it happens whatever the time is. From the fourth
  // presentation on, those of 10 ms or more are logged.
  return ++state.render_count <= kAlwaysLogged || total_us >= kSlowUs;
}

// The callback runs on the rendering thread while that thread holds the guard, so closing the vout
// from inside it is refused with QAVRA_ERROR_IN_USE. A result other than 0 becomes a render
// failure; its number appears in the log alone.
QavraError hand_to_callback(const char* event, const AppleVoutState& state, const QavraVideoPixelBuffer& buffer) {
  const int result = state.options.callback(&buffer, state.options.user_data);
  if (result == 0) return QAVRA_ERROR_OK;
  kLog.error("[%s] failed reason=pixel_buffer_callback result=%d", event, result);
  return QAVRA_ERROR_VIDEO_OUTPUT_RENDER_FAILED;
}

// Writes into the buffer that acquire_resources sized for the opened width and height, with rows
// packed without padding. The processor was created for that same size and for RGBA, so the
// frame's own size and format do not matter to the steps that follow.
bool convert_to_rgba(AppleVoutState& state, const QavraVideoPixelFrame& frame) {
  QavraVideoPixelFrame rgba = {.planes = {state.rgba.data()},
                               .strides = {static_cast<std::uint32_t>(state.width * platform::kBytesPerPixel)},
                               .plane_bytes = {state.rgba.size()}};
  return qavra_video_processor_process(state.processor.get(), &frame, &rgba) == QAVRA_ERROR_OK;
}

QavraError hand_over_converted_frame(QavraVideoVout* vout, const AppleVoutState& state, bool trace) {
  // This local holds the buffer for the length of the callback, and its hold ends when the
  // function returns.
  const auto buffer = qavra_apple_core_video_create_bgra_pixel_buffer(state.rgba.data(), state.width, state.height);
  if (!buffer) return render_failed(kFrameEvent, "pixel_buffer_create");
  if (const QavraError error = hand_to_callback(kFrameEvent, state, public_view_of(*buffer))) return error;
  if (trace) {
    kLog.debug("[apple_vout_render_frame] done vout=%p width=%u height=%u mode=pixel_buffer result=%d", vout,
               state.width, state.height, QAVRA_ERROR_OK);
  }
  return QAVRA_ERROR_OK;
}

QavraError present_converted_frame(QavraVideoVout* vout, AppleVoutState& state, const QavraVideoPixelFrame& frame,
                                   std::int64_t start_us, bool trace) {
  // Read before presenting, so that it covers the conversion alone, while total_us below covers
  // both.
  const ull process_us = elapsed_us(start_us);
  QavraAppleCoreVideoPresentationTiming timing;
  if (!qavra_apple_core_video_present_rgba(state.presentation, state.rgba.data(), state.width, state.height, timing)) {
    return render_failed(kFrameEvent, "present_failed");
  }
  if (const ull total_us = elapsed_us(start_us); count_presentation(state, total_us)) {
    kLog.info(
        "[apple_vout_render_timing] vout=%p frame_pts_us=%lld render_count=%llu process_us=%llu cgimage_us=%llu "
        "main_queue_us=%llu set_image_us=%llu display_us=%llu total_us=%llu",
        vout, ll{frame.pts_us}, ull{state.render_count}, process_us, ull{timing.cgimage_us}, ull{timing.main_queue_us},
        ull{timing.set_image_us}, ull{timing.display_us}, total_us);
  }
  if (trace) {
    kLog.debug("[apple_vout_render_frame] done vout=%p width=%u height=%u pixel_format=%u result=%d", vout, state.width,
               state.height, frame.pixel_format, QAVRA_ERROR_OK);
  }
  return QAVRA_ERROR_OK;
}

QavraError present_pixel_buffer(QavraVideoVout* vout, AppleVoutState& state, const QavraVideoPixelBuffer& buffer,
                                std::int64_t start_us) {
  // The callback target has been handled by the caller, so this refuses target values beyond the
  // known window ones.
  if (!state.targets_window()) {
    kLog.error("[apple_vout_render_pixel_buffer] failed reason=unsupported_target target=%d", state.options.target);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  // The copy goes to decoded_rgba because its size follows the buffer. Using rgba here could
  // change the size that convert_to_rgba relies on for the next frame.
  if (!qavra_apple_core_video_copy_bgra_pixel_buffer_to_rgba(buffer, state.decoded_rgba)) {
    return render_failed(kBufferEvent, "pixel_buffer_copy");
  }
  QavraAppleCoreVideoPresentationTiming timing;
  if (!qavra_apple_core_video_present_rgba(state.presentation, state.decoded_rgba.data(), buffer.width, buffer.height,
                                           timing)) {
    return render_failed(kBufferEvent, "present_failed");
  }
  // The time of the copy has no field of its own in this line; it is part of total_us.
  if (const ull total_us = elapsed_us(start_us); count_presentation(state, total_us)) {
    kLog.info(
        "[apple_vout_render_pixel_buffer_timing] vout=%p render_count=%llu cgimage_us=%llu main_queue_us=%llu "
        "set_image_us=%llu display_us=%llu total_us=%llu",
        vout, ull{state.render_count}, ull{timing.cgimage_us}, ull{timing.main_queue_us}, ull{timing.set_image_us},
        ull{timing.display_us}, total_us);
  }
  return QAVRA_ERROR_OK;
}

QavraError render_pixel_buffer(QavraVideoVout* vout, const QavraVideoPixelBuffer* buffer) {
  const bool trace = media_trace_enabled();
  if (trace) kLog.debug("[apple_vout_render_pixel_buffer] start vout=%p pixel_buffer=%p", vout, buffer);
  AppleVoutState* const state = apple_vout_state(vout);
  // The state is null for a null vout and for one of another backend, so this must come before the
  // guard is touched.
  if (!state || !buffer) return apple_vout_failure(kBufferEvent, "invalid_argument", QAVRA_ERROR_INVALID_ARGUMENT);

  // The clock starts before the turn is taken, so any wait in begin() counts toward total_us. In
  // apple_vout_render_frame it starts afterwards.
  const std::int64_t start_us = monotonic_time_us();
  // Applies to both targets: an empty buffer does not reach the callback either.
  if (buffer->width == 0 || buffer->height == 0) {
    kLog.error("[apple_vout_render_pixel_buffer] failed reason=invalid_pixel_buffer_dimensions width=%zu height=%zu",
               std::size_t{buffer->width}, std::size_t{buffer->height});
    return QAVRA_ERROR_VIDEO_OUTPUT_RENDER_FAILED;
  }
  if (!state->guard.begin(*vout)) return apple_vout_not_open(kBufferEvent, vout);
  // Gives the turn back on each way out, exceptions included. Without it, a close would wait in
  // drain() for a render that has already ended.
  const auto turn = state->guard.end_with_scope(*vout);

  // The callback receives the caller's buffer itself, with no copy or conversion, and its size is
  // not compared with the opened one.
  const QavraError error = state->targets_callback() ? hand_to_callback(kBufferEvent, *state, *buffer)
                                                     : present_pixel_buffer(vout, *state, *buffer, start_us);
  if (!error && trace) {
    kLog.debug("[apple_vout_render_pixel_buffer] done vout=%p width=%u height=%u result=%d", vout, buffer->width,
               buffer->height, error);
  }
  return error;
}

}  // namespace

QavraError apple_vout_render_frame(QavraVideoVout* vout, const QavraVideoPixelFrame* frame) {
  const bool trace = media_trace_enabled();
  if (trace) kLog.debug("[apple_vout_render_frame] start vout=%p frame=%p", vout, frame);
  if (!is_valid_frame_layout(frame)) {
    return apple_vout_failure(kFrameEvent, "invalid_argument", QAVRA_ERROR_INVALID_ARGUMENT);
  }
  // No null check is needed when the call comes through kAppleVoutBackendOps, since that table is
  // what marks a vout as having this state.
  AppleVoutState& state = *apple_vout_state(vout);
  if (!state.guard.begin(*vout)) return apple_vout_not_open(kFrameEvent, vout);
  // Held to the end of the function, because rgba is both written by the conversion and read by
  // the presentation. A second render in between would mix two pictures.
  const auto turn = state.guard.end_with_scope(*vout);

  const std::int64_t start_us = monotonic_time_us();
  // Both targets need this step; they differ in where the converted pixels go.
  if (!convert_to_rgba(state, *frame)) return render_failed(kFrameEvent, "process_frame");
  return state.targets_callback() ? hand_over_converted_frame(vout, state, trace)
                                  : present_converted_frame(vout, state, *frame, start_us, trace);
}

QavraError qavra_video_apple_core_video_vout_render_pixel_buffer(QavraVideoVout* vout,
                                                                 const QavraVideoPixelBuffer* buffer) {
  const LiveCall live(vout);
  // A null vout passes on to render_pixel_buffer, which logs it and gives INVALID_ARGUMENT.
  if (vout && !live) return stale_handle(vout);
  return exception_barrier([&] { return render_pixel_buffer(vout, buffer); });
}

}  // namespace qavra::video
