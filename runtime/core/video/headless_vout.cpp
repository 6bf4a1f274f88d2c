// The vout that writes the first frame, and a summary of the latest, to files.
#include <qavra/video_io.h>

#include <filesystem>
#include <span>
#include <string>

#include "foundation/error.h"
#include "foundation/exception_barrier.h"
#include "foundation/file.h"
#include "foundation/file_replacement.h"
#include "foundation/media_names.h"
#include "foundation/text.h"
#include "video/device.h"
#include "video/frame_rules.h"

namespace qavra::video {
namespace {

constexpr Logger kLog{"video_headless_capture"};
// The one code for each file failure here, whether in opening, rendering or closing.
constexpr QavraError kCannotWrite = QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE;

// The creator fills the two paths by position, so they must remain the first members, in this
// order.
struct HeadlessVoutState {
  const std::string summary_path;
  const std::string raw_path;

  // Guarded by the vout's mutex.
  File raw_file;  // Empty after a failed write, so that the next frame starts the file afresh.
  // Set once a whole frame has been written, and kept until the next open. Later frames then
  // change only the summary.
  bool raw_written = false;
  std::uint64_t frame_count = 0;
};

HeadlessVoutState& state_of(QavraVideoVout* vout) { return *static_cast<HeadlessVoutState*>(vout->backend_state); }

/// Empty on failure.
File prepare_capture_files(const HeadlessVoutState& state) {
  // The old summary goes first, so that one from an earlier capture is not taken for this one's
  // before a frame arrives.
  if (!ensure_parent_directory(state.summary_path) || !remove_file(state.summary_path) ||
      !ensure_parent_directory(state.raw_path)) {
    return {};
  }
  return File::create(state.raw_path);
}

// Writes the planes back to back, each with its full `plane_bytes`, row padding included. After a
// failure the file is dropped, as the next frame would otherwise be appended to a partial one.
bool write_planes(HeadlessVoutState& state, const QavraVideoPixelFrame& frame) {
  if (!state.raw_file) state.raw_file = File::create(state.raw_path);
  for (std::uint32_t plane = 0; plane < frame.plane_count; ++plane) {
    if (!state.raw_file.write(frame.planes[plane], frame.plane_bytes[plane])) {
      state.raw_file = {};
      return false;
    }
  }
  return true;
}

// Strides of 1920, 960 and 960 give "[1920, 960, 960]"; a count of 0 gives "[]".
template <typename Number>
std::string json_array(const Number* numbers, std::size_t count) {
  std::string text;
  for (const Number number : std::span(numbers, count)) text += (text.empty() ? "" : ", ") + std::to_string(number);
  return "[" + text + "]";
}

std::string summary_of(const HeadlessVoutState& state, const QavraVideoPixelFrame& frame) {
  return string_printf(R"({
  "width": %u,
  "height": %u,
  "pixel_format": "%s",
  "pts_us": %lld,
  "frame_count": %llu,
  "plane_count": %u,
  "strides": %s,
  "plane_bytes": %s,
  "raw_path": "%s"
}
)",
                       frame.width, frame.height, pixel_format_name(frame.pixel_format), ll{frame.pts_us},
                       ull{state.frame_count}, frame.plane_count, json_array(frame.strides, frame.plane_count).c_str(),
                       json_array(frame.plane_bytes, frame.plane_count).c_str(), json_escape(state.raw_path).c_str());
}

QavraError headless_vout_open(QavraVideoVout* vout, const QavraVideoIoConfig* config) {
  HeadlessVoutState& state = state_of(vout);
  // Held throughout: an open that lost a race would otherwise empty the winner's files.
  const std::lock_guard lock(vout->mutex);
  // Tested before any file is touched, so a second open leaves the running capture alone.
  if (vout->open) return QAVRA_ERROR_IN_USE;
  state.raw_file = prepare_capture_files(state);
  if (!state.raw_file) return kCannotWrite;
  state.raw_written = false;
  state.frame_count = 0;
  vout->actual = *config;
  // Set last, so a failure to prepare the files leaves the vout closed.
  vout->open = true;
  return QAVRA_ERROR_OK;
}

QavraError headless_vout_render_frame(QavraVideoVout* vout, const QavraVideoPixelFrame* frame) {
  if (!is_renderable_frame(frame)) return emit(QAVRA_ERROR_INVALID_ARGUMENT);
  HeadlessVoutState& state = state_of(vout);
  std::unique_lock lock(vout->mutex);
  if (!vout->open) {
    // Released first, so that `emit` runs without the device's mutex.
    lock.unlock();
    return emit(QAVRA_ERROR_NOT_OPEN);
  }
  // Counted before the writes, so the first summary says 1, and a frame whose write fails still
  // counts.
  ++state.frame_count;
  // Once a frame has been written, the short circuit skips `write_planes`. Until then each new
  // frame tries again.
  state.raw_written = state.raw_written || write_planes(state, *frame);
  if (!state.raw_written || !ensure_parent_directory(state.summary_path)) return kCannotWrite;
  // A true result from `replace_file` means failure, the reverse of the directory helper above.
  return replace_file(state.summary_path, summary_of(state, *frame)) ? kCannotWrite : QAVRA_ERROR_OK;
}

QavraError headless_vout_close(QavraVideoVout* vout) {
  const std::lock_guard lock(vout->mutex);
  // Cleared before the file is closed, so the vout counts as closed even if that fails.
  vout->open = false;
  return state_of(vout).raw_file.close() ? QAVRA_ERROR_OK : kCannotWrite;
}

void headless_vout_destroy(QavraVideoVout* vout) {
  // Must come before the state is freed, as the close reaches the file through it. Its result is
  // dropped, since a destroy returns nothing.
  headless_vout_close(vout);
  free_backend_state<HeadlessVoutState>(*vout);
}

constexpr QavraVideoVoutBackendOps kHeadlessVoutBackendOps = {
    headless_vout_open, headless_vout_render_frame, flush_unbuffered_vout, headless_vout_close, headless_vout_destroy};

}  // namespace
}  // namespace qavra::video

using namespace qavra;
using namespace qavra::video;

QavraError qavra_video_vout_create_headless_capture(const QavraVideoHeadlessCaptureOptions* options,
                                                    QavraVideoVout** out_vout) {
  if (out_vout) *out_vout = nullptr;
  if (!out_vout || !options || !is_non_empty(options->summary_path) || !is_non_empty(options->raw_path)) {
    kLog.error("[headless_vout_create] failed reason=invalid_argument");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  return exception_barrier([&] {
    // The paths are copied into strings, so the caller's options need to last only for this call.
    auto state = std::make_unique<HeadlessVoutState>(HeadlessVoutState{options->summary_path, options->raw_path});
    *out_vout = new_device<QavraVideoVout>(kHeadlessVoutBackendOps, std::move(state));
    kLog.info("[headless_vout_create] done vout=%p", *out_vout);
    return QAVRA_ERROR_OK;
  });
}
