#include "media/downlink/video/render_clock.h"

#include <algorithm>
#include <utility>

#include "foundation/logger.h"
#include "media/downlink/track_state.h"

namespace qavra::media {
namespace {

constexpr Logger kLog{"downlink_clock"};

using Decision = DownlinkClockRenderDecision;
using Hold = DownlinkClockBinding::Hold;
using Policy = DownlinkClockRenderPolicy;
using Reading = DownlinkClockSource::Reading;

constexpr Decision kRenderNow{.render_now = true};

int64_t divide_rounding_up(int64_t value, int64_t divisor) { return (value + divisor - 1) / divisor; }

Decision wait_for(int64_t remaining_us, const Policy& policy) {
  const int64_t wait_ms = divide_rounding_up(remaining_us, kUsPerMs);
  return {.wait_ms = static_cast<uint32_t>(std::clamp<int64_t>(wait_ms, policy.min_wait_ms, policy.max_wait_ms))};
}

Decision evaluate_self(DownlinkClockBinding& binding, int64_t frame_pts_us, int64_t now_us, const Policy& policy) {
  if (!binding.self_anchor) {
    binding.self_anchor = {now_us, frame_pts_us};
    return kRenderNow;
  }
  const int64_t distance_us = std::max<int64_t>(frame_pts_us - binding.self_anchor->pts_us, 0);
  const int64_t due_us =
      binding.self_anchor->time_us + divide_rounding_up(distance_us, std::max(policy.speed_factor, 1u));
  return now_us >= due_us + policy.tolerance_us ? kRenderNow : wait_for(due_us - now_us, policy);
}

Decision wait_for_source(DownlinkClockBinding& binding, int64_t frame_pts_us, size_t ready_depth,
                         const Policy& policy) {
  const bool audio = binding.type == DownlinkClockSourceType::kFollowAudio;
  const uint64_t count = ++(audio ? binding.audio_unavailable_count : binding.video_unavailable_count);
  if (LogThrottle::passes(count, kWaitingLogPeriod)) {
    kLog.warn("[follow_source_unavailable] count=%llu frame_pts_us=%lld ready_depth=%zu action=wait_for_source",
              ull{count}, ll{frame_pts_us}, ready_depth);
  }
  return {.wait_ms = policy.max_wait_ms};
}

/// Audio that plays again after a pause trails the pictures by its buffer, and would never reach them if they did not
/// wait for it once. Mere movement is not enough: the times of some peers go round in a circle, and each picture would
/// wait in vain.
bool is_back_within_reach(const Reading& audio, const Hold& given_up, int64_t frame_pts_us) {
  const bool gained = audio.pts_us > given_up.furthest_audio_pts_us || frame_pts_us < given_up.picture.pts_us;
  return !audio.drained && gained && frame_pts_us - audio.pts_us < kBufferingThresholdUs / 2;
}

/// For a picture that the audio has not reached: whether to go on without it, since it has ended, stopped arriving or
/// begun again from an earlier time.
bool should_leave_audio_behind(DownlinkClockBinding& binding, int64_t frame_pts_us, int64_t now_us,
                               const Reading& audio) {
  if (binding.given_up) {
    if (!is_back_within_reach(audio, *binding.given_up, frame_pts_us)) return true;
    binding.given_up.reset();
  }
  std::optional<Hold>& held = binding.held;
  if (!held || held->picture.pts_us != frame_pts_us) held = {{now_us, frame_pts_us}, audio.pts_us};
  held->furthest_audio_pts_us = std::max(held->furthest_audio_pts_us, audio.pts_us);
  if (!audio.drained && now_us - held->picture.time_us < kBufferingThresholdUs) return false;

  // Anchored where the wait began, so that the wait does not stay with the stream as delay.
  binding.self_anchor = held->picture;
  binding.given_up = std::exchange(held, std::nullopt);
  kLog.info("[follow_audio_suspended] frame_pts_us=%lld follow_audio_pts_us=%lld drained=%d action=use_self_timing",
            ll{frame_pts_us}, ll{audio.pts_us}, audio.drained);
  return true;
}

void bind(DownlinkClockBinding& binding, DownlinkClockSourceType type, std::shared_ptr<DownlinkClockSource> source,
          std::weak_ptr<DownlinkVideoTrack> track) {
  binding = {type, std::move(source), std::move(track), binding.audio_unavailable_count,
             binding.video_unavailable_count};
}

}  // namespace

void downlink_clock_use_self(DownlinkClockBinding& binding) { bind(binding, DownlinkClockSourceType::kSelf, {}, {}); }

void downlink_clock_follow_audio(DownlinkClockBinding& binding, std::shared_ptr<DownlinkClockSource> source) {
  bind(binding, DownlinkClockSourceType::kFollowAudio, std::move(source), {});
}

void downlink_clock_follow_video(DownlinkClockBinding& binding, std::shared_ptr<DownlinkClockSource> source,
                                 std::weak_ptr<DownlinkVideoTrack> track) {
  bind(binding, DownlinkClockSourceType::kFollowVideo, std::move(source), std::move(track));
}

void downlink_clock_reset_self_anchor(DownlinkClockBinding& binding) {
  binding.self_anchor.reset();
  binding.held.reset();
}

Decision downlink_clock_evaluate_render(DownlinkClockBinding& binding, int64_t frame_pts_us, size_t ready_depth,
                                        int64_t now_us, const Policy& policy, const Reading& source) {
  if (binding.type == DownlinkClockSourceType::kSelf) return evaluate_self(binding, frame_pts_us, now_us, policy);

  const bool available = source.pts_us >= 0;
  if (available && frame_pts_us <= source.pts_us + policy.tolerance_us) {
    binding.held.reset();
    binding.given_up.reset();
    return kRenderNow;
  }
  if (binding.type == DownlinkClockSourceType::kFollowAudio && source.has_played &&
      should_leave_audio_behind(binding, frame_pts_us, now_us, source)) {
    return evaluate_self(binding, frame_pts_us, now_us, policy);
  }
  return available ? wait_for(frame_pts_us - source.pts_us, policy)
                   : wait_for_source(binding, frame_pts_us, ready_depth, policy);
}

}  // namespace qavra::media
