// The way of a frame through a video uplink, and what the observer hears of it.
#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/exception_barrier.h"
#include "media/uplink/video_uplink.h"

using namespace qavra;
using namespace qavra::media;

namespace {

constexpr const Logger& kLog = kVideoUplinkLog;

bool is_traced(uint64_t frame_number) {
  constexpr uint64_t kFirstFrames = 5;
  constexpr uint64_t kPeriod = 30;
  return (frame_number <= kFirstFrames || frame_number % kPeriod == 0) && media_trace_enabled();
}

/// Nothing for a frame with a field missing.
std::optional<QavraMediaEncodedVideoPacket> copy_encoded_video_packet(const QavraVideoEncodedFrame& frame) {
  if (!frame.codec || !frame.bitstream_format || !frame.width || !frame.height || !frame.data || !frame.size) {
    return std::nullopt;
  }
  return packet_of<QavraMediaEncodedVideoPacket>(frame);
}

ull between(int64_t from_us, int64_t to_us) { return to_us - from_us; }

}  // namespace

// On the capture thread

void QavraMediaUplinkVideo::qavra_media_uplink_video_on_vin_frame(QavraVideoVin*, const QavraVideoPixelFrame* frame,
                                                                  void* user_data) {
  Run& run = *static_cast<Run*>(user_data);
  const auto use = run.camera->use();
  if (!use || !frame) return;
  exception_barrier([&] {
    run.uplink.capture(run, *frame);
    run.uplink.former_previews_.finish();
  });
}

void QavraMediaUplinkVideo::capture(Run& run, const QavraVideoPixelFrame& frame) {
  if (const std::lock_guard lock(mutex_); !running_locked()) return;
  const uint64_t number = ++run.captured_count;
  const bool trace = is_traced(number);
  if (!show_preview(frame, trace ? std::optional(number) : std::nullopt)) return;

  QavraMediaDecodedFrame picture = run.queue->pictures.take();
  if (!copy_video_frame(frame, picture)) return report_failure(QAVRA_ERROR_INVALID_ARGUMENT);
  if (const auto level = run.queue->push(std::move(picture)); level && trace) {
    kLog.info("[uplink_video_enqueue] frame=%llu pts_us=%lld queue_depth=%zu dropped=%zu path_model=async_queue",
              ull{number}, ll{frame.pts_us}, level->depth, level->dropped);
  }
}

bool QavraMediaUplinkVideo::show_preview(const QavraVideoPixelFrame& frame, std::optional<uint64_t> trace_number) {
  Lock lock(mutex_);
  const Preview preview = preview_;
  lock.unlock();
  if (!preview) return true;

  const int64_t start_us = monotonic_time_us();
  QavraError error = QAVRA_ERROR_OK;
  if (const auto use = preview->use()) error = qavra_video_vout_render_frame(preview->vout, &frame);
  if (trace_number) {
    kLog.info(
        "[uplink_preview_render] frame=%llu pts_us=%lld preview_us=%llu width=%u height=%u pixel_format=%u result=%d",
        ull{*trace_number}, ll{frame.pts_us}, between(start_us, monotonic_time_us()), frame.width, frame.height,
        frame.pixel_format, error);
  }
  if (error && error != QAVRA_ERROR_ALREADY_STOPPED) report_failure(error);
  return !error;
}

// On the caller's thread

QavraError QavraMediaUplinkVideo::submit_encoded_frame(const QavraVideoEncodedFrame& frame) {
  Lock lock(mutex_);
  if (!running_locked()) return QAVRA_ERROR_NOT_STARTED;
  const bool matches = frame.codec == options_.codec &&
                       (required_bitstream_format_ == 0 || frame.bitstream_format == required_bitstream_format_);
  if (run_->camera || !matches) return QAVRA_ERROR_INVALID_ARGUMENT;
  const std::shared_ptr<Run> run = run_;
  lock.unlock();

  std::optional<QavraMediaEncodedVideoPacket> packet = copy_encoded_video_packet(frame);
  if (!packet) return QAVRA_ERROR_INVALID_ARGUMENT;
  if (!run->queue->push(std::move(*packet))) return QAVRA_ERROR_ALREADY_STOPPED;
  kLog.info(
      "[video_encoded_input_submit] accepted codec=%d bitstream_format=%d width=%u height=%u pts_us=%lld key=%d "
      "bytes=%zu",
      frame.codec, frame.bitstream_format, frame.width, frame.height, ll{frame.pts_us}, frame.key_frame,
      size_t{frame.size});
  return QAVRA_ERROR_OK;
}

QavraError QavraMediaUplinkVideo::request_key_frame() {
  const std::lock_guard lock(mutex_);
  if (!running_locked()) return QAVRA_ERROR_NOT_STARTED;
  if (!run_->camera) return QAVRA_ERROR_MEDIA_UPLINK_INPUT_MODE_MISMATCH;
  run_->chain.request_key_frame();
  return QAVRA_ERROR_OK;
}

// On the worker

void QavraMediaUplinkVideo::run_uplink_video_worker(Run& run) {
  while (std::optional<WorkItem> item = run.queue->take()) {
    if (auto* const picture = std::get_if<QavraMediaDecodedFrame>(&item->frame)) {
      if (sink.is_set()) encode_and_send(run, *picture, *item);
      run.queue->pictures.give_back(std::move(*picture));
    } else if (sink.is_set()) {
      dispatch(std::get<QavraMediaEncodedVideoPacket>(item->frame), *item);
      former_previews_.finish();
    }
  }
}

void QavraMediaUplinkVideo::encode_and_send(Run& run, QavraMediaDecodedFrame& picture, const WorkItem& item) {
  const int64_t start_us = monotonic_time_us();
  if (const QavraError error = run.chain.convert(picture)) return report_failure(error);

  const int64_t converted_us = monotonic_time_us();
  QavraVideoEncodedFrame frame{};
  const QavraError error = run.chain.encode(frame);
  const int64_t encoded_us = monotonic_time_us();
  run.queue->note_encode_time(between(converted_us, encoded_us));
  if (error == QAVRA_ERROR_VIDEO_ENCODER_INPUT_PENDING || error == QAVRA_ERROR_VIDEO_ENCODER_OUTPUT_PENDING) return;
  if (error) return report_failure(error);

  frame.pts_us = picture.pts_us;
  send(frame);
  if (!is_traced(item.number)) return;
  const int64_t sent_us = monotonic_time_us();
  kLog.info(
      "[uplink_video_worker_timing] frame=%llu pts_us=%lld process_us=%llu encode_us=%llu submit_us=%llu total_us=%llu "
      "encoded_bytes=%zu input_width=%u input_height=%u width=%u height=%u queue_depth_after_pop=%zu dropped=%zu "
      "path_model=async_queue",
      ull{item.number}, ll{frame.pts_us}, between(start_us, converted_us), between(converted_us, encoded_us),
      between(encoded_us, sent_us), between(start_us, sent_us), size_t{frame.size}, picture.width, picture.height,
      frame.width, frame.height, item.left.depth, item.left.dropped);
}

void QavraMediaUplinkVideo::dispatch(const QavraMediaEncodedVideoPacket& packet, const WorkItem& item) {
  QavraVideoEncodedFrame frame = encoded_frame_of(packet);
  send(frame);
  if (!is_traced(item.number)) return;
  kLog.info(
      "[video_encoded_input_submit] dispatch frame=%llu pts_us=%lld key=%d bytes=%zu queue_depth_after_pop=%zu "
      "dropped=%zu route=platform_encoded",
      ull{item.number}, ll{frame.pts_us}, frame.key_frame, size_t{frame.size}, item.left.depth, item.left.dropped);
}

void QavraMediaUplinkVideo::send(QavraVideoEncodedFrame& frame) {
  {
    const std::lock_guard lock(mutex_);
    if (!running_locked()) return;
    frame.pts_us =
        qavra_media_uplink_pts_timeline_stamp(pts_source_ ? pts_source_.get() : &own_timeline_, frame.pts_us);
    post_output_size_locked(frame.width, frame.height);
  }
  observer.flush();
  sink.call_now([&](const CallbackSlot::Client& client) {
    // Asked inside the slot: a stop either is seen here, or finds this call and waits for it.
    if (const std::lock_guard lock(mutex_); !running_locked()) return;
    client.as<QavraMediaUplinkVideoSink>().on_encoded_frame(this, &frame, client.user_data);
  });
}

// Reports

void QavraMediaUplinkVideo::report_failure(QavraError error) {
  if (const std::lock_guard lock(mutex_); running_locked()) post_state_locked(QAVRA_MEDIA_UPLINK_STATE_FAILED, error);
  observer.deliver();
}

void QavraMediaUplinkVideo::post_state_locked(QavraMediaUplinkState state, QavraError error) {
  observer.post([this, state, error](const CallbackSlot::Client& client) {
    client.as<QavraMediaUplinkVideoObserver>().on_state_changed(this, state, error, client.user_data);
  });
}

void QavraMediaUplinkVideo::post_output_size_locked(uint32_t width, uint32_t height) {
  output_size_ = {width, height};
  observer.post([this, width, height](const CallbackSlot::Client& client) {
    if (const auto callback = client.as<QavraMediaUplinkVideoObserver>().on_output_size_changed) {
      callback(this, width, height, client.user_data);
    }
  });
}
