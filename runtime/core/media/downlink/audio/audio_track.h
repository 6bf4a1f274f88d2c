#pragma once

#include <qavra/downlink_audio.h>

#include <future>
#include <optional>

#include "audio/device/device.h"
#include "media/downlink/audio/audio_metrics.h"
#include "media/downlink/audio/catch_up.h"
#include "media/downlink/audio/decoded_queue.h"
#include "media/downlink/audio/packetization.h"
#include "media/downlink/track.h"

namespace qavra::media {

inline constexpr Logger kAudioDownlinkLog{"media_downlink_audio"};

/// How much waits before and after the decoder, as trace lines show it.
struct DownlinkAudioDepths {
  size_t ingress = 0;
  size_t decoded = 0;
  ll ingress_us = 0;
  ll decoded_us = 0;
};

/// Plays one stream: submit queues packets, the decode worker turns them into blocks, and the device's thread pulls
/// samples out of those. The track mutex guards every field, and is never held while decoding or calling the device.
class DownlinkAudioTrack : public DownlinkTrack {
 public:
  /// What each start and stop begins afresh.
  struct Run {
    std::optional<QavraAudioFormat> opened_format;
    QavraError open_error = QAVRA_ERROR_OK;
    QavraError last_error = QAVRA_ERROR_OK;
    bool decoder_holds_sound = false;  // A packet is being decoded, or part of one is carried over.
    DownlinkAudioDecodedQueue decoded;
    std::optional<DownlinkAudioDecodedBlock> current_block;  // Set only while some of it is unplayed.
    size_t current_block_played = 0;                         // In interleaved samples.
    bool start_hold_active = true;
    bool underflow_active = false;
    uint64_t underflow_count = 0;
    int64_t last_callback_us = 0;
    DownlinkAudioPacketizationDiagnostics packetization;
    QavraMediaDownlinkAudioDebugSnapshot debug{};
    DownlinkAudioCatchUp catch_up;
    std::vector<int16_t> catch_up_source;  // Sized at the open, so that the device's thread need not allocate.
    int largest_step = 0;                  // Of the sound played so far: a seam may make no larger one.
    std::optional<int64_t> last_submitted_pts_us;
    int64_t packet_interval_us = 0;  // Between the times of the last two packets submitted, when it was plausible.
  };

  DownlinkAudioTrack();

  QavraMediaDownlinkAudio* handle();
  DownlinkAudioDepths depths_locked() const;
  /// Makes `opened` the device that stop will close, whichever is bound by then.
  void adopt_opened_aout_locked(QavraAudioAout* opened, const QavraAudioFormat& format);

  QavraAudioAout* aout = nullptr;
  QavraMediaDownlinkAudioOptions options{.volume = audio::kFullVolume};
  Run run;
  DownlinkAudioMetricsState metrics;

 private:
  struct OpenedAout {
    QavraAudioAout* aout = nullptr;
    std::shared_ptr<QavraAudioAout> record;   // Kept, should the application destroy the device while it is open.
    std::shared_ptr<SharedHandle> user_data;  // This track, for as long as the device may call it.
    std::shared_future<void> deferred_close;
  };

  QavraError check_start_locked() const override;
  void begin_run_locked() override;
  void leave_clocks() override;
  void end_run_locked(bool deferred) override;
  void close_output() override;
  void call_on_state_changed(const CallbackSlot::Client& client, QavraMediaDownlinkState state,
                             QavraError error) override;

  OpenedAout opened_;
};

QavraError downlink_audio_submit_frame(DownlinkAudioTrack& track, const QavraAudioEncodedFrame& frame);

}  // namespace qavra::media

struct QavraMediaDownlinkAudio final : qavra::media::DownlinkAudioTrack {};
