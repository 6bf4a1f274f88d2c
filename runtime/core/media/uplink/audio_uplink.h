#pragma once

#include <qavra/uplink_audio.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "audio/format.h"
#include "foundation/logger.h"
#include "media/callback_slot.h"
#include "media/shared_handle.h"
#include "media/uplink/capture_clock.h"
#include "media/uplink/pts_timeline.h"

namespace qavra::media {

inline constexpr Logger kAudioUplinkLog{"media_uplink_audio"};

inline bool wants_processing(const QavraMediaUplinkAudioOptions& options) {
  return options.aec_mode || options.agc_level || options.ans_level;
}

}  // namespace qavra::media

/// Processes, encodes and stamps what a capture device delivers, all on that device's thread.
///
/// Lock order: `mutex_`, then the leaves inside the device, the timeline and the two slots.
struct QavraMediaUplinkAudio final : qavra::media::SharedHandle {
 public:
  void set_ain(QavraAudioAin* ain);
  void set_pts_source(QavraMediaPtsTimeline* pts_source);
  void set_options(const QavraMediaUplinkAudioOptions& options);

  QavraError start();
  void stop();

  qavra::media::CallbackSlot observer;
  qavra::media::CallbackSlot sink;

 private:
  struct Run;

  static void on_ain_frame(QavraAudioAin* ain, const QavraAudioPcmFrame* frame, void* user_data);

  QavraError open(Run& run, const QavraMediaUplinkAudioOptions& options, const QavraMediaPtsTimeline* pts_source);
  QavraError open_ain(Run& run, const QavraAudioIoConfig& config);
  void close(Run& run, bool deferred);
  void capture(Run& run, QavraAudioPcmFrame block);
  void send(const Run& run, QavraAudioEncodedFrame frame, bool lead_in);
  void report_failure(const Run& run, QavraError error);
  void end_transition_locked(QavraMediaUplinkState state, QavraError error);
  void post_state_locked(QavraMediaUplinkState state, QavraError error);
  bool inside_own_callback() const { return sink.entered_by_this_thread() || observer.entered_by_this_thread(); }

  std::mutex mutex_;  // Guards the fields below. Never held while the device, the processor or an encoder is called.
  std::condition_variable settled_;
  bool in_transition_ = false;  // A start or a stop is under way.
  std::shared_ptr<Run> run_;    // Set while running.
  QavraAudioAin* ain_ = nullptr;
  QavraMediaUplinkAudioOptions options_{.codec = QAVRA_MEDIA_CODEC_G711A, .format = qavra_audio_default_format()};
  qavra::media::CaptureClock capture_clock_;
  QavraMediaPtsTimeline own_timeline_;
  std::shared_ptr<QavraMediaPtsTimeline> pts_source_;  // Kept alive while it is set.
};
