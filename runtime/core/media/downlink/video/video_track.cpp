/*
 * Carries encoded video frames from the application to the two workers, and looks after the vout
 * that their pictures go to. A frame passes submit_frame and queue_packet_locked into the packet
 * buffer, from which the workers started by begin_run_locked take over. Nearly all state lies
 * under the pipeline mutex, which the methods ending in _locked expect to be held. Observer calls
 * are posted under that mutex, and submit_frame delivers them after letting go of it.
 */
#include "media/downlink/video/video_track.h"

#include <algorithm>

#include "foundation/clock.h"
#include "media/video_frames.h"
#include "video/frame_size.h"

namespace qavra::media {
namespace {

constexpr const Logger& kLog = kVideoDownlinkLog;

constexpr size_t kPacketCapacity = 512;
constexpr size_t kReadyCapacity = 8;
constexpr size_t kReadyHighMark = 4;
constexpr size_t kReadyLowMark = 2;
constexpr int64_t kIngressOverloadUs = 500'000;
// Fills the audio field of video packets, which share their type with audio ones.
constexpr QavraAudioFormat kUnusedAudioFormat{QAVRA_AUDIO_SAMPLE_RATE_8000, 1, 16};

// Leaves the frame as it was when the bitstream tells no size.
void inspect_size(QavraVideoEncodedFrame& frame) {
  uint32_t width = 0;
  uint32_t height = 0;
  if (!video::qavra_video_encoded_frame_inspect_dimensions(&frame, &width, &height)) return;
  frame.width = width;
  frame.height = height;
  kLog.info("[downlink_video_submit] inspected_bitstream_size codec=%d bitstream=%d width=%u height=%u pts_us=%lld",
            frame.codec, frame.bitstream_format, width, height, ll{frame.pts_us});
}

}  // namespace

DownlinkVideoTrack::DownlinkVideoTrack()
    : DownlinkTrack(internal::kVideoKind, kPacketCapacity),
      ready_queue(kReadyCapacity, kReadyHighMark, kReadyLowMark),
      coordinator_(kReadyHighMark, kReadyLowMark, kIngressOverloadUs) {}

// The cast holds only because a track is created as QavraMediaDownlinkVideo, never as the bare
// base.
QavraMediaDownlinkVideo* DownlinkVideoTrack::handle() { return static_cast<QavraMediaDownlinkVideo*>(this); }

// Start and stop

void DownlinkVideoTrack::begin_run_locked() {
  reset_run_locked();
  // Cleared here and not in end_run_locked, so that the last size can still be read after a stop.
  output_width = output_height = 0;
  metrics = {};
  downlink_clock_reset_self_anchor(clock_binding);
  take_vout_locked();
  start_worker_locked("qavra-dl-vdec", kLog, "downlink_video_decode_worker_thread",
                      [this] { downlink_video_decode_worker_run(*this); });
  start_worker_locked("qavra-dl-vrend", kLog, "downlink_video_render_worker_thread",
                      [this] { downlink_video_render_worker_run(*this); });
}

void DownlinkVideoTrack::end_run_locked(bool) {
  // Needs vout_, and so comes before the lease is given up.
  ready_queue.clear(vout_);
  give_up_vout_locked();
  reset_run_locked();
  metrics.clear_active_window();
}

void DownlinkVideoTrack::reset_run_locked() {
  run = {};
  last_duration_us_ = kNoPts;
  // The debug snapshot is the only store of the preference, so wiping it whole would lose what
  // set_options chose.
  debug = {.decoder_preference = debug.decoder_preference};
}

QavraError DownlinkVideoTrack::set_options(const QavraMediaDownlinkVideoOptions& options) {
  if (options.decoder_preference > QAVRA_VIDEO_DECODER_PREFERENCE_HARDWARE) return QAVRA_ERROR_INVALID_ARGUMENT;
  const std::lock_guard lock(pipeline.mutex);
  if (running()) return QAVRA_ERROR_ALREADY_BOUND;
  debug.decoder_preference = options.decoder_preference;
  return QAVRA_ERROR_OK;
}

// The vout

void DownlinkVideoTrack::set_vout(QavraVideoVout* vout) {
  std::unique_lock lock(pipeline.mutex);
  // Setting the same vout again changes nothing, but still finishes former ones below. While
  // stopped, only the pointer is kept, and begin_run_locked makes the lease.
  if (vout != vout_) {
    if (vout_) ready_queue.clear(vout_);
    give_up_vout_locked();
    vout_ = vout;
    ++vout_generation;
    if (running()) take_vout_locked();
    pipeline.condition.notify_all();
  }
  // One callback must not wait for another, which may be waiting for it.
  if (on_own_thread_locked()) return;
  // Workers come back under the mutex after using a vout, so waiting for them with it held would
  // block them.
  lock.unlock();
  former_vouts.finish();
}

void DownlinkVideoTrack::take_vout_locked() {
  // A new lease even for the same vout, since workers tell by comparing leases whether their work
  // was overtaken.
  if (vout_) output.lease = std::make_shared<video::VoutLease>(*vout_);
}

void DownlinkVideoTrack::give_up_vout_locked() {
  if (output.lease) {
    output.lease->end();
    former_vouts.add(output.lease);
  }
  // Also forgets open_error, so that a vout that failed to open does not make refusal_locked turn
  // away frames meant for the next one.
  output = {};
}

// Submitting

QavraError DownlinkVideoTrack::submit_frame(QavraVideoEncodedFrame frame) {
  // Keeps the track alive while the mutex is free, even if a callback run by deliver() releases
  // the last reference.
  const auto self = shared_from_this();
  std::unique_lock lock(pipeline.mutex);
  if (const auto refusal = refusal_locked()) return *refusal;
  const bool size_known = output_width != 0;
  // Parsing, writing the dump and building the packet can take long, and the workers need the
  // mutex meanwhile.
  lock.unlock();

  if (!size_known && (frame.width == 0 || frame.height == 0)) inspect_size(frame);
  report_raw_dump_result(
      raw_dump->append_video_raw_dump(frame.codec, frame.bitstream_format, {frame.data, frame.size}));
  auto packet = packet_of<QavraMediaEncodedPacket>(frame);
  packet.audio_format = kUnusedAudioFormat;

  lock.lock();
  // The track may have been stopped, or the end of the stream signalled, while the mutex was free.
  if (const auto refusal = refusal_locked()) return *refusal;
  const QavraError error = queue_packet_locked(std::move(packet));
  lock.unlock();
  observer.deliver();
  return error;
}

std::optional<QavraError> DownlinkVideoTrack::refusal_locked() const {
  // A frame for a stopped track is dropped without an error.
  if (!running()) return QAVRA_ERROR_OK;
  if (output.open_error) return output.open_error;
  if (pipeline.drain.eos_signalled) return QAVRA_ERROR_ALREADY_STOPPED;
  return std::nullopt;
}

QavraError DownlinkVideoTrack::queue_packet_locked(QavraMediaEncodedPacket packet) {
  // If either side is missing, both are replaced, so that the sizes of two pictures are never
  // mixed.
  if ((packet.width == 0 || packet.height == 0) && output_width != 0) {
    packet.width = output_width;
    packet.height = output_height;
  }
  const std::optional<int64_t> last_pts_us = std::exchange(run.last_submitted_pts_us, packet.pts_us);
  // The next frame's time is unknown, so a packet gets the latest forward step before it. Times
  // 40000, 80000, 60000 give durations 0, 40000, 40000: the first has no predecessor, and the step
  // back keeps the old value.
  if (last_pts_us && *last_pts_us < packet.pts_us) last_duration_us_ = packet.pts_us - *last_pts_us;
  packet.duration_us = std::max<int64_t>(last_duration_us_, 0);

  // Taken before the packet is moved away. Afterwards only its plain fields are read, not its
  // data.
  const QavraVideoEncodedFrame frame = encoded_frame_of(packet);
  const int64_t now_us = monotonic_time_us();
  // A refused packet leaves the codec, the first input time and the output size untouched.
  if (const QavraError error = push_packet_locked(std::move(packet), metrics, now_us)) return error;
  debug.codec = frame.codec;
  debug.bitstream_format = frame.bitstream_format;
  if (metrics.first_input_us == 0) metrics.first_input_us = now_us;
  post_output_size_locked(frame.width, frame.height);
  return QAVRA_ERROR_OK;
}

// Reports

void DownlinkVideoTrack::post_output_size_locked(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || (width == output_width && height == output_height)) return;
  debug.width = output_width = width;
  debug.height = output_height = height;
  // The size is captured by value, so each change is reported with its own numbers even if another
  // follows before delivery.
  observer.post([this, width, height](const CallbackSlot::Client& client) {
    if (const auto callback = client.as<QavraMediaDownlinkVideoObserver>().on_output_size_changed) {
      callback(handle(), width, height, client.user_data);
    }
  });
}

void DownlinkVideoTrack::call_on_state_changed(const CallbackSlot::Client& client, QavraMediaDownlinkState state,
                                               QavraError error) {
  client.as<QavraMediaDownlinkVideoObserver>().on_state_changed(handle(), state, error, client.user_data);
}

// What the two workers share

bool DownlinkVideoTrack::update_throttle_locked(bool output_blocked) {
  const bool throttled = coordinator_.should_throttle({.ingress_depth = packet_buffer.size(),
                                                       .ready_depth = ready_queue.size(),
                                                       .ingress_duration_us = packet_buffer.buffered_duration_us(),
                                                       .ready_duration_us = ready_queue.buffered_duration_us(),
                                                       .output_blocked = output_blocked});
  // A full ready queue holds the decoder back whatever the coordinator says, for there is no room
  // for another picture.
  return pipeline.control.decode_throttled = throttled || ready_queue.full();
}

void DownlinkVideoTrack::publish_pending_locked(int64_t in_flight_us) {
  metrics.pending_undecoded_us = packet_buffer.carried_duration_us();
  // The picture in flight is still counted by the ready queue. With 120000 us ready and 40000 in
  // flight, 80000 are pending.
  metrics.pending_decoded_us = std::max<int64_t>(ready_queue.carried_duration_us() - in_flight_us, 0);
  metrics.in_flight_us = in_flight_us;
}

void DownlinkVideoTrack::sleep_locked(std::unique_lock<std::mutex>& lock, uint32_t wait_ms) {
  if (wait_ms == 0) return;
  // Other notifications wake the thread but do not end the pause. The mutex is free meanwhile, so
  // callers must look at guarded state afresh.
  pipeline.condition.wait_for(lock, std::chrono::milliseconds(wait_ms),
                              [this] { return pipeline.control.stop_requested; });
}

}  // namespace qavra::media
