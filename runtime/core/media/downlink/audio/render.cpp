/*
 * Answers the device's request for sound: it silences the buffer, has the render step fill it
 * under the track mutex, and describes the outcome in the device's frame. State changes are posted
 * while the mutex is held. Once it is released, the code wakes the threads waiting on the pipeline
 * and the tracks that follow this clock, then lets the observer run. The C callback at the end
 * wraps all this, so that no exception reaches the device.
 */
#include "media/downlink/audio/render.h"

#include <algorithm>

#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/exception_barrier.h"
#include "media/level_trace.h"

namespace qavra::media {
namespace {

constexpr const Logger& kLog = kAudioDownlinkLog;

constinit LevelTrace g_audio_downlink_trace_state{kLog, "downlink_audio_output_stats"};

void trace_callback_locked(const DownlinkAudioTrack::Run& run, const QavraAudioPcmFrame& frame,
                           const DownlinkAudioRenderStepResult& step, int64_t now_us) {
  const size_t requested = frame.size_bytes;
  const size_t rendered = step.rendered_samples * sizeof(int16_t);
  const DownlinkAudioDepths& depths = step.depths;
  kLog.debug(
      "[audio_callback] requested_bytes=%zu requested_samples=%u rendered_bytes=%zu rendered_any=%d start_pts_us=%lld "
      "end_pts_us=%lld ingress_depth=%zu decoded_depth=%zu ingress_us=%lld decoded_us=%lld underflow_active=%d "
      "preroll_hold_active=%d render_gap_us=%lld",
      requested, frame.samples_per_channel, rendered, rendered != 0, ll{step.start_pts_us}, ll{step.end_pts_us},
      depths.ingress, depths.decoded, depths.ingress_us, depths.decoded_us, run.underflow_active, step.hold_active,
      ll{step.render_gap_us});
  // A callback that got nothing ends here with its own warning. One that was partly filled is
  // warned of below and still gets the render line.
  if (rendered == 0) {
    return kLog.warn(
        "[audio_callback_starved] requested_bytes=%zu requested_samples=%u ingress_depth=%zu decoded_depth=%zu "
        "ingress_us=%lld decoded_us=%lld underflow_count=%llu decode_throttled=%d last_decode_error=%d "
        "preroll_hold_active=%d render_gap_us=%lld",
        requested, frame.samples_per_channel, depths.ingress, depths.decoded, depths.ingress_us, depths.decoded_us,
        ull{run.underflow_count}, run.decoded.full(), run.last_error, step.hold_active, ll{step.render_gap_us});
  }
  if (rendered < requested) {
    kLog.warn(
        "[audio_callback_partial] requested_bytes=%zu rendered_bytes=%zu pts_us=%lld ingress_depth=%zu "
        "decoded_depth=%zu ingress_us=%lld decoded_us=%lld underflow_count=%llu render_gap_us=%lld",
        requested, rendered, ll{frame.pts_us}, depths.ingress, depths.decoded, depths.ingress_us, depths.decoded_us,
        ull{run.underflow_count}, ll{step.render_gap_us});
  }
  kLog.debug(
      "[audio_render] now_us=%llu render start_pts_us=%lld end_pts_us=%lld current_audio_pts_us=%lld "
      "rendered_bytes=%zu ingress_depth=%zu decoded_depth=%zu ingress_us=%lld decoded_us=%lld samples=%u "
      "sample_rate=%u preroll_hold_active=%d render_gap_us=%lld",
      static_cast<ull>(now_us), ll{step.start_pts_us}, ll{step.end_pts_us}, ll{step.end_pts_us}, rendered,
      depths.ingress, depths.decoded, depths.ingress_us, depths.decoded_us, frame.samples_per_channel,
      frame.format.sample_rate_hz, step.hold_active, ll{step.render_gap_us});
}

// The caller holds the track mutex and has checked that the format is open, since it is
// dereferenced here.
size_t render_locked(DownlinkAudioTrack& track, QavraAudioPcmFrame& frame, int64_t now_us) {
  const DownlinkAudioRenderStepResult step = downlink_audio_render_step(track, audio::samples_of(frame), now_us);
  // After an empty step the frame keeps the format, length and time it came with. Otherwise the
  // length is per channel: 960 interleaved stereo samples make 480.
  if (step.rendered_samples != 0) {
    frame.format = *track.run.opened_format;
    frame.samples_per_channel = static_cast<uint32_t>(step.rendered_samples / frame.format.channels);
    frame.pts_us = step.start_pts_us;
  }
  if (step.hold_active || step.emit_buffering) track.post_state_locked(QAVRA_MEDIA_DOWNLINK_STATE_BUFFERING);
  if (step.became_rendering) track.post_state_locked(QAVRA_MEDIA_DOWNLINK_STATE_RENDERING);

  downlink_audio_metrics_maybe_log_periodic(track.metrics, now_us, track.handle(), track.run.debug);
  if (media_trace_enabled()) trace_callback_locked(track.run, frame, step, now_us);
  return step.rendered_samples * sizeof(int16_t);
}

size_t downlink_audio_render_on_callback(DownlinkAudioTrack& track, QavraAudioPcmFrame& frame, int64_t now_us) {
  // The step may fill only part of the buffer or none of it, so whatever it leaves must already be
  // silence.
  std::ranges::fill(audio::samples_of(frame), 0);
  std::unique_lock lock(track.pipeline.mutex);
  track.note_device_thread_locked();
  // A device also calls while it opens and until it is closed. An observer must not be run then, or it could stop the
  // track and have the device destroyed under the open.
  if (!track.run.opened_format) return 0;
  const size_t rendered_bytes = render_locked(track, frame, now_us);
  // Followers and the observer are called below, and they must not run under the track mutex.
  lock.unlock();

  if (rendered_bytes != 0) {
    // Samples have left the queue, so a thread that waits for the pipeline to change can look
    // again.
    track.pipeline.condition.notify_all();
    track.clock->wake_followers();
    g_audio_downlink_trace_state.note(frame);
  }
  // Delivered even when nothing was rendered, because an empty callback is what posts the
  // buffering state.
  track.observer.deliver();
  return rendered_bytes;
}

}  // namespace

int downlink_audio_track_render_callback(QavraAudioAout*, QavraAudioPcmFrame* frame, void* user_data) {
  // Null arguments count as nothing rendered.
  if (!user_data || !frame || !frame->data) return 0;
  auto& track = *static_cast<QavraMediaDownlinkAudio*>(user_data);
  size_t rendered_bytes = 0;
  // If anything throws, the assignment does not happen and the device is told 0 bytes.
  exception_barrier([&] { rendered_bytes = downlink_audio_render_on_callback(track, *frame, monotonic_time_us()); });
  return static_cast<int>(rendered_bytes);
}

}  // namespace qavra::media
