#include "media/downlink/video/render_clock.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "foundation/logger.h"
#include "media/downlink/track_state.h"

namespace qavra::media {
namespace {

constexpr Logger kLog{"downlink_clock"};

using Decision = DownlinkClockRenderDecision;
using Anchor = DownlinkClockBinding::Anchor;
using Hold = DownlinkClockBinding::Hold;
using SelfClock = DownlinkClockBinding::SelfClock;
using Policy = DownlinkClockRenderPolicy;
using Reading = DownlinkClockSource::Reading;

constexpr Decision kRenderNow{.render_now = true};

/// A picture that would wait longer than this, and longer than a few of the stream's frame intervals, or that comes
/// before the last one, belongs to another stretch of the stream's times than the anchor, as after a jump, a wrap or a
/// restart of the sender. One that comes as much after its time follows a stall.
constexpr int64_t kDiscontinuityUs = 250'000;
constexpr int64_t kDiscontinuityIntervals = 3;
/// How long pictures must all have waited before the anchor comes earlier for them, and how long they may all come long
/// after their time before it is anchored anew.
constexpr int64_t kPacingWindowUs = 1'000'000;
/// Delay is given back at most at a tenth of the rate at which the stream's time passes, so that each picture is shown
/// a little sooner than the last and the pacing stays even.
constexpr int64_t kGiveBackDivisor = 10;
/// The latest of the pictures may be shown this much after its time, which no one sees, rather than holding back all
/// the others for it.
constexpr int64_t kLatenessAllowedUs = 4000;

int64_t divide_rounding_up(int64_t value, int64_t divisor) { return (value + divisor - 1) / divisor; }

Decision wait_for(int64_t remaining_us, const Policy& policy) {
  const int64_t wait_ms = divide_rounding_up(remaining_us, kUsPerMs);
  return {.wait_ms = static_cast<uint32_t>(std::clamp<int64_t>(wait_ms, policy.min_wait_ms, policy.max_wait_ms))};
}

int64_t due_us(const SelfClock& clock, int64_t pts_us) {
  const int64_t distance_us = std::max<int64_t>(pts_us - clock.anchor.pts_us, 0);
  return clock.anchor.time_us + divide_rounding_up(distance_us, clock.speed);
}

int64_t beyond_reach_us(const SelfClock& clock) {
  return std::max(kDiscontinuityUs, kDiscontinuityIntervals * clock.frame_interval_us);
}

/// Goes on from the media time that is due now, so that a speed-up shortens what lies ahead and releases nothing that
/// is not yet due. A picture that is late already is due now: what the speed-up ran ahead of the stream is not kept.
void change_speed(SelfClock& clock, int64_t frame_pts_us, int64_t now_us, uint32_t speed) {
  if (now_us > clock.anchor.time_us) {
    const int64_t position_us = clock.anchor.pts_us + (now_us - clock.anchor.time_us) * clock.speed;
    clock.anchor = {now_us, std::min(position_us, frame_pts_us)};
  }
  clock.speed = speed;
}

/// Keeps the anchor where the latest of the pictures allows: a picture that comes late moves it later at once, so that
/// those after it keep its pace, and a whole window of pictures that all waited beyond being ready lets it come
/// earlier, bit by bit, by the least that any of them waited, and as far as the lateness allowed. Pictures that come
/// long after their time follow a stall: they are shown at once and move nothing, as the stream comes back to its time
/// by itself. False if it does not, for a whole window.
bool note_wait(SelfClock& clock, int64_t waited_us, int64_t now_us) {
  if (waited_us < -beyond_reach_us(clock) && clock.late_since_us == 0) clock.late_since_us = now_us;
  if (clock.late_since_us != 0) {
    if (waited_us < 0) return now_us - clock.late_since_us < kPacingWindowUs;
    clock.late_since_us = 0;
  }
  if (waited_us < 0) clock.to_give_back_us = 0;
  if (waited_us < -kLatenessAllowedUs && clock.speed == 1) {
    clock.anchor.time_us -= waited_us + kLatenessAllowedUs;
    waited_us = -kLatenessAllowedUs;
  }

  const int64_t counted_us = waited_us + clock.given_back_us;
  if (clock.window_pictures++ == 0) {
    clock.window_start_us = now_us;
    clock.window_least_wait_us = counted_us;
  }
  clock.window_least_wait_us = std::min(clock.window_least_wait_us, counted_us);
  if (now_us - clock.window_start_us < kPacingWindowUs) return true;

  const int64_t spare_us = clock.window_least_wait_us - clock.given_back_us + kLatenessAllowedUs;
  if (spare_us > 0) clock.to_give_back_us = spare_us;
  clock.window_pictures = 0;
  return true;
}

void give_back(SelfClock& clock, int64_t media_passed_us) {
  const int64_t step_us = std::min(clock.to_give_back_us, std::max<int64_t>(media_passed_us, 0) / kGiveBackDivisor);
  clock.anchor.time_us -= step_us;
  clock.given_back_us += step_us;
  clock.to_give_back_us -= step_us;
}

enum class Judgement { kBelongs, kJumped, kLateForAWindow };

/// Each picture is judged once, when it is first asked about.
Judgement judge(SelfClock& clock, int64_t frame_pts_us, int64_t ready_us, int64_t now_us, const Policy& policy) {
  const int64_t due = due_us(clock, frame_pts_us);
  if (frame_pts_us < clock.judged_pts_us || due - now_us > beyond_reach_us(clock)) return Judgement::kJumped;
  const int64_t media_passed_us = frame_pts_us - std::exchange(clock.judged_pts_us, frame_pts_us);
  clock.frame_interval_us = media_passed_us;
  if (!note_wait(clock, due + policy.tolerance_us - std::min(ready_us, now_us), now_us)) {
    return Judgement::kLateForAWindow;
  }
  give_back(clock, media_passed_us);
  return Judgement::kBelongs;
}

/// Where the stretch of times that begins with a jump is anchored: now, unless the picture comes long after the one
/// before it would have let it, as when the times jump across a stall. It is anchored at that time then, so that what
/// the stall held back is shown at once, as after any stall, and not kept as delay.
SelfClock anchor_after_jump(const SelfClock& clock, int64_t frame_pts_us, int64_t now_us, uint32_t speed) {
  const int64_t expected_us = due_us(clock, clock.judged_pts_us) + std::max<int64_t>(clock.frame_interval_us, 0);
  if (now_us - expected_us <= beyond_reach_us(clock)) return {{now_us, frame_pts_us}, speed};
  SelfClock after_stall({expected_us, frame_pts_us}, speed);
  after_stall.late_since_us = now_us;
  return after_stall;
}

Decision evaluate_self(DownlinkClockBinding& binding, int64_t frame_pts_us, int64_t ready_us, int64_t now_us,
                       const Policy& policy) {
  const uint32_t speed = std::max(policy.speed_factor, 1u);
  std::optional<SelfClock>& clock = binding.self_clock;
  if (!clock) {
    clock.emplace(Anchor{now_us, frame_pts_us}, speed);
    return kRenderNow;
  }
  if (clock->speed != speed) change_speed(*clock, frame_pts_us, now_us, speed);
  const Judgement judgement = frame_pts_us == clock->judged_pts_us
                                  ? Judgement::kBelongs
                                  : judge(*clock, frame_pts_us, ready_us > 0 ? ready_us : now_us, now_us, policy);
  if (judgement != Judgement::kBelongs) {
    static LogThrottle throttle;
    if (const auto count = throttle.tick()) {
      kLog.info("[self_timing_reanchor] count=%llu frame_pts_us=%lld previous_pts_us=%lld due_in_us=%lld", *count,
                ll{frame_pts_us}, ll{clock->judged_pts_us}, ll{due_us(*clock, frame_pts_us) - now_us});
    }
    clock = judgement == Judgement::kJumped ? anchor_after_jump(*clock, frame_pts_us, now_us, speed)
                                            : SelfClock({now_us, frame_pts_us}, speed);
    return kRenderNow;
  }
  const int64_t due = due_us(*clock, frame_pts_us);
  return now_us >= due + policy.tolerance_us ? kRenderNow : wait_for(due - now_us, policy);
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

/// The own clock goes on from where the held picture's wait began, so that the wait does not stay with the stream as
/// delay. The pictures that waited with the held one come late, as after a stall.
void leave_audio(DownlinkClockBinding& binding, Hold hold, int64_t now_us, const Reading& audio, const char* reason) {
  binding.self_clock.emplace(hold.picture, 1).late_since_us = now_us;
  binding.given_up = hold;
  binding.held.reset();
  kLog.info(
      "[follow_audio_suspended] frame_pts_us=%lld follow_audio_pts_us=%lld drained=%d action=use_self_timing "
      "reason=%s",
      ll{hold.picture.pts_us}, ll{audio.pts_us}, audio.drained, reason);
}

/// A picture's time on the audio's times: with the jumps of each undone, so that it is in step with the sound of its
/// time on the sender's clock, however much later that comes. Each picture is judged once, when it is first asked
/// about.
int64_t in_audio_times(DownlinkClockBinding& binding, int64_t frame_pts_us, int64_t arrived_us, const Reading& audio) {
  if (arrived_us > 0 && binding.judged_arrival_us != arrived_us) {
    binding.judged_arrival_us = arrived_us;
    if (const std::optional<int64_t> jump_us = binding.picture_jumps.note(frame_pts_us, arrived_us)) {
      binding.held.reset();
      static LogThrottle throttle;
      if (const auto count = throttle.tick()) {
        kLog.info("[follow_audio_picture_jump] count=%llu frame_pts_us=%lld by_us=%lld jumped_us=%lld", *count,
                  ll{frame_pts_us}, ll{*jump_us}, ll{binding.picture_jumps.jumped_us()});
      }
    }
  }
  return frame_pts_us - binding.picture_jumps.jumped_us() + audio.jumped_us;
}

/// Audio that plays again after a pause trails the pictures by its buffer, and would never reach them if they did not
/// wait for it once. It is within reach where a picture may wait for it, up to the hold, as for sound that simply comes
/// later than its pictures. Mere movement is not enough: the times of some peers go round in a circle, and each picture
/// would wait in vain.
bool is_back_within_reach(const Reading& audio, const Hold& given_up, int64_t frame_pts_us, int64_t audio_pts_us) {
  const std::optional<int64_t>& furthest_us = given_up.furthest_audio_pts_us;
  const bool gained = !furthest_us || audio.pts_us > *furthest_us || frame_pts_us < given_up.picture.pts_us;
  const int64_t apart_us = audio_pts_us - audio.pts_us;
  return audio.has_played && !audio.drained && gained && std::abs(apart_us) < kBufferingThresholdUs;
}

/// For a picture that the audio has not reached: whether to go on without it, since it has ended, stopped arriving or
/// never begun.
bool should_leave_audio_behind(DownlinkClockBinding& binding, int64_t frame_pts_us, int64_t now_us,
                               const Reading& audio) {
  std::optional<Hold>& held = binding.held;
  if (!held || held->picture.pts_us != frame_pts_us) held = Hold{{now_us, frame_pts_us}};
  if (audio.has_played) {
    held->furthest_audio_pts_us = std::max(held->furthest_audio_pts_us.value_or(audio.pts_us), audio.pts_us);
  }
  // Sound that has not yet played is waited for as long: it may simply come that much later than its pictures.
  if (!audio.drained && now_us - held->picture.time_us < kBufferingThresholdUs) return false;

  leave_audio(binding, *held, now_us, audio, audio.drained ? "ended" : audio.has_played ? "stalled" : "silent");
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
  binding.self_clock.reset();
  binding.held.reset();
}

Decision downlink_clock_evaluate_render(DownlinkClockBinding& binding, int64_t frame_pts_us, int64_t arrived_us,
                                        int64_t ready_us, size_t ready_depth, int64_t now_us, const Policy& policy,
                                        const Reading& source) {
  if (binding.type == DownlinkClockSourceType::kSelf) {
    return evaluate_self(binding, frame_pts_us, ready_us, now_us, policy);
  }

  const bool audio = binding.type == DownlinkClockSourceType::kFollowAudio;
  int64_t source_pts_us = frame_pts_us;  // The picture's time on the source's clock.
  if (audio) {
    source_pts_us = in_audio_times(binding, frame_pts_us, arrived_us, source);
    if (binding.given_up) {
      if (!is_back_within_reach(source, *binding.given_up, frame_pts_us, source_pts_us)) {
        return evaluate_self(binding, frame_pts_us, ready_us, now_us, policy);
      }
      binding.given_up.reset();
    }
  }
  if (source.has_played && source_pts_us <= source.pts_us + policy.tolerance_us) {
    binding.held.reset();
    return kRenderNow;
  }
  if (audio && should_leave_audio_behind(binding, frame_pts_us, now_us, source)) {
    return evaluate_self(binding, frame_pts_us, ready_us, now_us, policy);
  }
  return source.has_played ? wait_for(source_pts_us - source.pts_us, policy)
                           : wait_for_source(binding, frame_pts_us, ready_depth, policy);
}

}  // namespace qavra::media
