/// An audio downlink and the devices around it, as the tests of both directions use them.
#pragma once

#include <gmock/gmock.h>
#include <qavra/downlink_audio.h>

#include <functional>
#include <mutex>

#include "audio/format.h"
#include "foundation/ownership.h"
#include "support/audio_packets.h"
#include "support/events.h"

namespace qavra::test {

using Aout = Owned<QavraAudioAout, qavra_audio_aout_destroy>;

// Rate, channels and bits per sample. 10 ms are 80 samples here and 160 in `kWideband`.
inline constexpr QavraAudioFormat kNarrowband{8000, 1, 16};
inline constexpr QavraAudioFormat kWideband{16000, 1, 16};

// Makes the event name both for reported failures and for the tests' expectations, so the two
// cannot drift apart.
inline std::string failed_with(QavraError error) { return "failed " + std::to_string(error); }

// Creating the speaker needs no running `SoundServer`; without one the failure comes when the
// device is opened.
inline Aout make_speaker() {
  QavraAudioAout* aout = nullptr;
  EXPECT_EQ(qavra_audio_apple_create_audio_queue_aout(&aout), QAVRA_ERROR_OK);
  return Aout(aout);
}

/// Sound that one thread adds and another reads.
class Recording {
 public:
  void add(SampleSpan samples) {
    const std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
  }

  size_t size() const {
    const std::lock_guard lock(mutex_);
    return samples_.size();
  }

  // Copies under the lock, so the result stays valid while another thread appends. Limiting
  // `count` to the size first makes a large count return everything, which `all` relies on.
  Samples last(size_t count) const {
    const std::lock_guard lock(mutex_);
    return {samples_.end() - static_cast<ptrdiff_t>(std::min(count, samples_.size())), samples_.end()};
  }

  Samples all() const { return last(SIZE_MAX); }

 private:
  mutable std::mutex mutex_;
  Samples samples_;
};

/// A downlink that plays into `heard`, unless it is given another device.
class Downlink {
 public:
  Downlink() {
    // Both the device and the observer keep `this`, so a `Downlink` must stay where it was built.
    const QavraAudioAoutCallbacks callbacks{.on_frame = on_frame, .user_data = this};
    QavraAudioAout* created = nullptr;
    EXPECT_EQ(qavra_audio_aout_create_callback(&callbacks, &created), QAVRA_ERROR_OK);
    aout.reset(created);
    EXPECT_EQ(qavra_media_downlink_audio_create(&handle), QAVRA_ERROR_OK);
    qavra_media_downlink_audio_set_observer(handle, &kObserver, this);
  }
  // Runs before the members are destroyed, while the callbacks' targets still exist. The handle is
  // null if a test has taken it out.
  ~Downlink() { qavra_media_downlink_audio_release(handle); }

  // Binds a device on each call, so without an argument it goes back to the downlink's own.
  void start(QavraAudioAout* device = nullptr) {
    ASSERT_EQ(qavra_media_downlink_audio_set_aout(handle, device ? device : aout.get()), QAVRA_ERROR_OK);
    ASSERT_EQ(qavra_media_downlink_audio_start(handle), QAVRA_ERROR_OK);
  }

  QavraError submit(const QavraAudioEncodedFrame& frame) {
    return qavra_media_downlink_audio_submit_frame(handle, &frame);
  }

  // The frame only points at the samples, and tests pass temporaries, so the downlink may not need
  // them after the call returns. Several channels are interleaved.
  QavraError submit_pcm(SampleSpan samples, int64_t pts_us = 0, const QavraAudioFormat& format = kNarrowband) {
    return submit({QAVRA_MEDIA_CODEC_PCM, format, pts_us, reinterpret_cast<const uint8_t*>(samples.data()),
                   samples.size_bytes()});
  }

  int64_t pts_us() const {
    int64_t pts_us = 0;
    EXPECT_EQ(qavra_media_downlink_audio_get_current_pts(handle, &pts_us), QAVRA_ERROR_OK);
    return pts_us;
  }

  QavraMediaDownlinkAudioMetricsSnapshot metrics() const {
    QavraMediaDownlinkAudioMetricsSnapshot snapshot{};
    EXPECT_EQ(qavra_media_downlink_audio_get_metrics_snapshot(handle, &snapshot), QAVRA_ERROR_OK);
    return snapshot;
  }

  Events states;
  Recording heard;
  /// Hears each state after `states` has, and "frame" for each block that is played.
  std::function<void(const std::string&)> on_event = [](const std::string&) {};
  // Declared after what its callback uses, so the device is destroyed first.
  Aout aout;
  QavraMediaDownlinkAudio* handle = nullptr;

 private:
  static void on_frame(QavraAudioAout*, const QavraAudioPcmFrame* frame, void* user_data) {
    // The sound is stored before the event, so a listener to "frame" already finds the block in
    // `heard`.
    static_cast<Downlink*>(user_data)->heard.add(audio::samples_of(*frame));
    static_cast<Downlink*>(user_data)->on_event("frame");
  }

  static void on_state(QavraMediaDownlinkAudio*, QavraMediaDownlinkState state, QavraError error, void* user_data) {
    // Indexed by the state's numeric value, so the order must follow `QavraMediaDownlinkState`: 2
    // gives "buffering", 3 the failure with its error.
    const std::string names[] = {"stopped", "rendering", "buffering", failed_with(error)};
    // Recorded first, so a test can see the state while `on_event` still blocks the callback.
    static_cast<Downlink*>(user_data)->states.add(names[state]);
    static_cast<Downlink*>(user_data)->on_event(names[state]);
  }

  static constexpr QavraMediaDownlinkAudioObserver kObserver{on_state};
};

}  // namespace qavra::test
