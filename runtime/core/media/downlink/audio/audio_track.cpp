/*
 * Ties an audio track's run to its packets and its output device. Submit checks a frame, copies it
 * into a packet and queues it under the track mutex for the decode worker, which starting a run
 * launches. The opened device is kept in opened_, apart from the run, because ending the run wipes
 * run while the device is still to be closed by close_output. Work that needs no track state, such
 * as copying the payload and writing the raw dump, is done outside the mutex.
 */
#include "media/downlink/audio/audio_track.h"

#include <utility>

#include "audio/device/deferred_close.h"
#include "foundation/clock.h"
#include "media/downlink/audio/decode_worker.h"

namespace qavra::media {
namespace {

constexpr size_t kPacketCapacity = 2048;

QavraError check_submit_locked(const DownlinkAudioTrack& track) {
  // A failed open is reported ahead of the end of stream, so the caller learns the cause.
  if (track.run.open_error) return track.run.open_error;
  if (track.pipeline.drain.eos_signalled) return QAVRA_ERROR_ALREADY_STOPPED;
  return QAVRA_ERROR_OK;
}

/// A step of the times longer than this is a jump of them, or a gap, and says nothing of a packet's length.
constexpr int64_t kLongestPacketUs = 500'000;

void note_packet_interval(DownlinkAudioTrack::Run& run, int64_t pts_us) {
  // The time is stored even when the step is rejected, so one jump spoils one interval only. Times
  // of 0, 20000, 900000 and 920000 give 20000, keep it over the jump, and give 20000 again.
  const std::optional<int64_t> last_us = std::exchange(run.last_submitted_pts_us, pts_us);
  if (last_us && pts_us > *last_us && pts_us - *last_us <= kLongestPacketUs) run.packet_interval_us = pts_us - *last_us;
}

}  // namespace

DownlinkAudioTrack::DownlinkAudioTrack() : DownlinkTrack(internal::kAudioKind, kPacketCapacity) {}

QavraMediaDownlinkAudio* DownlinkAudioTrack::handle() { return static_cast<QavraMediaDownlinkAudio*>(this); }

DownlinkAudioDepths DownlinkAudioTrack::depths_locked() const {
  return {.ingress = packet_buffer.size(),
          .decoded = run.decoded.size(),
          .ingress_us = packet_buffer.buffered_duration_us(),
          .decoded_us = run.decoded.buffered_duration_us()};
}

void DownlinkAudioTrack::adopt_opened_aout_locked(QavraAudioAout* opened, const QavraAudioFormat& format) {
  // shared_from_this makes the track hold a reference to itself, which lasts until close_output
  // takes opened_ away.
  opened_ = {.aout = opened, .record = live_handle(opened), .user_data = shared_from_this()};
  run.opened_format = format;
  // A render may look at up to 100 ms, and a longest cut, ahead.
  const DownlinkAudioCutLimits limits(format.sample_rate_hz);
  // At 48000 Hz in stereo this is 4800 frames plus the longest cut, times 2 samples.
  run.catch_up_source.resize((format.sample_rate_hz / 10 + limits.longest) * format.channels);
  run.open_error = run.last_error = QAVRA_ERROR_OK;
}

QavraError DownlinkAudioTrack::check_start_locked() const { return aout ? QAVRA_ERROR_OK : QAVRA_ERROR_NOT_BOUND; }

void DownlinkAudioTrack::begin_run_locked() {
  // Cleared before the worker starts, so that it finds nothing of the former run.
  run = {};
  metrics = {};
  start_worker_locked("qavra-dl-adec", kAudioDownlinkLog, "downlink_audio_decode_worker_thread",
                      [this] { run_downlink_audio_decode_worker(*this); });
}

void DownlinkAudioTrack::leave_clocks() { clock->dismiss_followers(); }

// Leaves opened_ in place: close_output needs it to tell a deferred close from one it has to make
// itself.
void DownlinkAudioTrack::end_run_locked(bool deferred) {
  run = {};
  metrics.clear_active_window();
  // The device has to learn of the close now: once stop has returned, the application is free to destroy it.
  if (deferred && opened_.aout) opened_.deferred_close = audio::close_deferred(*opened_.aout, opened_.user_data);
}

void DownlinkAudioTrack::close_output() {
  std::unique_lock lock(pipeline.mutex);
  // Emptied under the mutex, so a second call finds nothing to close. The local copy keeps the
  // device's record and this track alive until the close is over.
  const OpenedAout opened = std::exchange(opened_, {});
  lock.unlock();
  if (opened.deferred_close.valid()) {
    // The close was already begun by end_run_locked; closing here as well would do it twice.
    opened.deferred_close.wait();
  } else if (opened.aout) {
    qavra_audio_aout_close(opened.aout);
  }
}

void DownlinkAudioTrack::call_on_state_changed(const CallbackSlot::Client& client, QavraMediaDownlinkState state,
                                               QavraError error) {
  client.as<QavraMediaDownlinkAudioObserver>().on_state_changed(handle(), state, error, client.user_data);
}

QavraError downlink_audio_submit_frame(DownlinkAudioTrack& track, const QavraAudioEncodedFrame& frame) {
  if (!qavra_audio_is_valid_encoded_frame(&frame, frame.codec)) return QAVRA_ERROR_INVALID_ARGUMENT;
  const std::span payload(frame.data, frame.size);
  QavraMediaEncodedPacket packet{.codec = frame.codec,
                                 .audio_format = frame.format,
                                 .pts_us = frame.pts_us,
                                 .duration_us = audio_packet_duration_ms(frame) * kUsPerMs,
                                 .payload = {payload.begin(), payload.end()}};
  const int64_t video_frame_interval_us = track.clock->shortest_follower_frame_interval_us();

  std::unique_lock lock(track.pipeline.mutex);
  // A frame for a track that is not running is dropped without an error, and does not reach the
  // raw dump.
  if (!track.running()) return QAVRA_ERROR_OK;
  if (const QavraError error = check_submit_locked(track)) return error;
  update_audio_packetization_diagnostics(track.run.packetization, frame, video_frame_interval_us,
                                         track.latency_controller.downlink_id);
  const int64_t now_us = monotonic_time_us();
  const QavraError result = track.push_packet_locked(std::move(packet), track.metrics, now_us);
  // A packet that was refused must not move the clock or the packet interval, for it will not be
  // played.
  if (result == QAVRA_ERROR_OK) {
    track.run.debug = {frame.codec, frame.format};
    note_packet_interval(track.run, frame.pts_us);
    track.clock->note_received(frame.pts_us, now_us);
  }
  lock.unlock();

  // Uses the caller's frame, since the packet has been moved from. Frames that the queue refused
  // are written too.
  track.report_raw_dump_result(track.raw_dump->append_audio_raw_dump(frame.codec, payload));
  return result;
}

}  // namespace qavra::media
