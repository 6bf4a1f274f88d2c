/*
 * Opens the playback device and the stream processor when the first sound's format is known, and
 * hands the device to the track. The track's device and options are copied under the mutex, the
 * opening runs without it, and the result is recorded under it again. The track may be stopped in
 * between, so both the success and the failure path check that it still runs.
 */
#include "media/downlink/audio/open_aout.h"

#include <algorithm>

#include "foundation/clock.h"
#include "media/downlink/audio/render.h"

namespace qavra::media {
namespace {

constexpr const Logger& kLog = kAudioDownlinkLog;

constexpr int64_t kSlowOpenUs = 5000;

// Logs the end only for an open that failed or took 5 ms or more, so a begin line on its own means
// a quick success.
QavraError open_device(DownlinkAudioTrack& track, QavraAudioAout* aout, const QavraAudioIoConfig& config) {
  kLog.info("[downlink_audio_open] begin downlink=%p aout=%p sample_rate=%u channels=%u samples=%u", track.handle(),
            aout, config.sample_rate_hz, config.channels, config.samples_per_buffer);
  const int64_t started_us = monotonic_time_us();
  const QavraError error = qavra_audio_aout_open(aout, &config, downlink_audio_track_render_callback, track.handle());
  const int64_t elapsed_us = monotonic_time_us() - started_us;
  if (error || elapsed_us >= kSlowOpenUs) {
    kLog.info("[downlink_audio_open] done downlink=%p aout=%p error=%d elapsed_us=%llu", track.handle(), aout, error,
              static_cast<ull>(elapsed_us));
  }
  return error;
}

// Does nothing on a stopped track, so a late failure is not posted for a run that is over. The
// failed state is only posted here; the worker delivers it once it is back in its loop.
void downlink_audio_mark_open_failed(DownlinkAudioTrack& track, QavraError error) {
  const std::lock_guard lock(track.pipeline.mutex);
  if (!track.running()) return;
  track.run.open_error = track.run.last_error = error;
  downlink_render_state_mark_failed(track.render_state, error);
  track.post_state_locked(QAVRA_MEDIA_DOWNLINK_STATE_FAILED, error, true);
}

/// False if the track was stopped while the device opened.
bool adopt(DownlinkAudioTrack& track, QavraAudioAout* aout, const QavraAudioFormat& format) {
  const std::lock_guard lock(track.pipeline.mutex);
  if (!track.running()) return false;
  track.adopt_opened_aout_locked(aout, format);
  // The device's callbacks so far had nothing to play, and have left it to us to say so.
  track.post_state_locked(QAVRA_MEDIA_DOWNLINK_STATE_BUFFERING);
  return true;
}

}  // namespace

QavraError downlink_audio_ensure_aout_open(DownlinkAudioTrack& track, const QavraAudioFormat& format,
                                           DownlinkAudioStreamProcessor& processor) {
  std::unique_lock lock(track.pipeline.mutex);
  // A stopped track counts as no error. The caller finds out by the missing opened format.
  if (!track.running()) return QAVRA_ERROR_OK;
  // Sound in another format is converted to the one that the device was opened in.
  if (track.run.opened_format) return QAVRA_ERROR_OK;
  QavraAudioAout* const aout = track.aout;
  const QavraMediaDownlinkAudioOptions options = track.options;
  // The device may call the render callback before the open returns, and opening can be slow, so
  // the mutex must not be held across it.
  lock.unlock();

  const QavraAudioIoConfig config{format.sample_rate_hz, format.channels, format.bits_per_sample,
                                  qavra_audio_block_samples_for_format(&format)};
  // The processor goes first, so if it fails, no device has been opened that would need closing.
  QavraError error = processor.open(format, options);
  if (!error) error = open_device(track, aout, config);
  if (error) {
    // Put back to its empty state, as it may have been opened before the device failed.
    processor = {};
    downlink_audio_mark_open_failed(track, error);
    return error;
  }
  qavra_audio_aout_set_volume(aout, std::min(options.volume, audio::kFullVolume));
  if (!adopt(track, aout, format)) {
    // The track never took this device over, so it has to be closed here or it would stay open
    // with no one to close it.
    qavra_audio_aout_close(aout);
    return QAVRA_ERROR_OK;
  }
  kLog.debug("[audio_start] opened_aout sample_rate=%u channels=%u samples=%u processor_enabled=%d agc=%d ans=%d",
             config.sample_rate_hz, config.channels, config.samples_per_buffer, processor.enabled(), options.agc_level,
             options.ans_level);
  // Delivered now, with the mutex free, so the observer hears of buffering before the first packet
  // is decoded.
  track.observer.deliver();
  return QAVRA_ERROR_OK;
}

}  // namespace qavra::media
