/// Decides when a picture is shown: by the track's own clock, or by how far another track has played. The track mutex
/// guards it. Times are microseconds, and `now_us` is monotonic.
#pragma once

#include <memory>
#include <optional>

#include "media/downlink/clock_source.h"
#include "media/downlink/time_jumps.h"

namespace qavra::media {

class DownlinkVideoTrack;

enum class DownlinkClockSourceType : uint32_t { kSelf, kFollowAudio, kFollowVideo };

struct DownlinkClockBinding {
  struct Anchor {
    int64_t time_us;
    int64_t pts_us;
  };

  /// The track's own clock. It is anchored anew where the stream's times jump, comes later for a picture that comes
  /// late, and earlier when every picture of a while has waited.
  struct SelfClock {
    SelfClock(Anchor at, uint32_t at_speed) : anchor(at), speed(at_speed), judged_pts_us(at.pts_us) {}

    Anchor anchor;
    uint32_t speed;         // Of the anchor: a new speed moves the anchor to the present, and goes on from there.
    int64_t judged_pts_us;  // Of the last picture judged, which each is once.
    int64_t frame_interval_us = 0;  // From the picture judged before that one.

    // Of the pictures judged since `window_start_us`: the least that one waited beyond being ready, with
    // `given_back_us` as it was then added, so that later moves count against it.
    int64_t window_start_us = 0;
    uint32_t window_pictures = 0;
    int64_t window_least_wait_us = 0;
    int64_t to_give_back_us = 0;  // Found by the last window, and not yet given back.
    int64_t given_back_us = 0;    // In all, since the anchor was set.
    int64_t late_since_us = 0;    // Not 0 while pictures come long after their time.
  };

  /// A picture's wait for the audio.
  struct Hold {
    Anchor picture;                                // With the time at which the wait began.
    std::optional<int64_t> furthest_audio_pts_us;  // None while the audio has not played.
  };

  DownlinkClockSourceType type = DownlinkClockSourceType::kSelf;
  std::shared_ptr<DownlinkClockSource> source;
  std::weak_ptr<DownlinkVideoTrack> video_source;  // The owner of `source`, when that is video.
  uint64_t audio_unavailable_count = 0;
  uint64_t video_unavailable_count = 0;
  std::optional<SelfClock> self_clock;
  std::optional<Hold> held;
  std::optional<Hold> given_up;     // Set while the own clock stands in for audio that fell behind.
  DownlinkTimeJumps picture_jumps;  // Of the pictures judged while following audio.
  int64_t judged_arrival_us = 0;    // Of the last of them, which each is once.
};

struct DownlinkClockRenderPolicy {
  int64_t tolerance_us = 2000;
  uint32_t speed_factor = 1;
  uint32_t max_wait_ms = 5;
  uint32_t min_wait_ms = 1;
};

struct DownlinkClockRenderDecision {
  bool render_now = false;
  uint32_t wait_ms = 0;  // Until the next attempt.
};

/// The period of the lines that an idle render thread would otherwise write 200 times a second.
inline constexpr uint64_t kWaitingLogPeriod = 100'000;

void downlink_clock_use_self(DownlinkClockBinding& binding);
void downlink_clock_follow_audio(DownlinkClockBinding& binding, std::shared_ptr<DownlinkClockSource> source);
void downlink_clock_follow_video(DownlinkClockBinding& binding, std::shared_ptr<DownlinkClockSource> source,
                                 std::weak_ptr<DownlinkVideoTrack> track);
void downlink_clock_reset_self_anchor(DownlinkClockBinding& binding);

/// `arrived_us` is when the picture's frame was submitted, 0 if not known, and `ready_us` when the picture became ready
/// to be shown. `source` is what the binding's source reads now; self timing ignores it.
DownlinkClockRenderDecision downlink_clock_evaluate_render(DownlinkClockBinding& binding, int64_t frame_pts_us,
                                                           int64_t arrived_us, int64_t ready_us, size_t ready_depth,
                                                           int64_t now_us, const DownlinkClockRenderPolicy& policy,
                                                           const DownlinkClockSource::Reading& source);

}  // namespace qavra::media
