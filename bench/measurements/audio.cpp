// The delay of audio, with and without a buffer, and how it changes in the course of a minute.
#include <cmath>

#include "measurements/measurements.h"
#include "media/sources.h"

namespace qavra::bench {
namespace {

/// The drift is the difference between two short spans that begin a minute apart.
constexpr Span kEarly{kMargin, kMargin + 2s};
// From 61 s to 63 s, against 1 s to 3 s for the early span.
constexpr Span kLate{kEarly.begin + 60s, kEarly.end + 60s};
constexpr Span kUnbuffered{kMargin, kMargin + 8s};

void talk(Clock::duration duration) {
  const Library library;
  Link link;
  link.connect();
  AudioFeed feed;
  feed.attach(link);
  wait_for_start();
  // Playing a margin past the end gives the last measured frames time to be heard before the
  // talker reports.
  feed.play(Clock::now(), duration + kMargin);
  report("submitted", feed.submitted());
}

void listen(QavraOutputBufferStrategy strategy) {
  const Library library;
  Listener listener;
  const Link link(listener.accept());
  Recorder played;
  Speaker speaker(played, strategy);
  speaker.attach(link);
  wait_for_start();
  // A second cue, after the one that started the call. It comes once the talker has reported, so
  // the values are read after the whole talk.
  wait_for_cue();
  report("played", played.values());
}

const Role kLongTalker{"audio-long-talker", [] { talk(kLate.end); }};
const Role kShortTalker{"audio-short-talker", [] { talk(kUnbuffered.end); }};
const Role kBuffering{"audio-buffering", [] { listen(QAVRA_OUTPUT_BUFFER_STRATEGY_AUTOMATIC); }};
const Role kNotBuffering{"audio-not-buffering", [] { listen(QAVRA_OUTPUT_BUFFER_STRATEGY_NO_BUFFER); }};

struct Talk {
  Timeline submitted;
  Timeline played;

  // A lost frame counts as infinite, so the median stays finite unless more than half were lost.
  double median_delay(Span span) const { return median(delays(submitted, played, span)); }
};

Talk hold_talk(const Stage& stage, const Role& listener, const Role& talker) {
  Call call(stage, listener, talker);
  // Reading this waits for the talker to finish; cueing the listener earlier would cut its record
  // short.
  Timeline submitted = call.caller.read_timeline("submitted");
  call.callee.cue();
  return {std::move(submitted), call.callee.read_timeline("played")};
}

}  // namespace

Figures measure_audio(const Stage& stage) {
  const Talk buffered = hold_talk(stage, kBuffering, kLongTalker);
  const Talk unbuffered = hold_talk(stage, kNotBuffering, kShortTalker);
  // The drift is a distance without a sign: medians of 62 early and 65 late give 3, and so would
  // the reverse.
  return {{"audio_p50_ms", buffered.median_delay({kEarly.begin, kLate.end})},
          {"audio_drift_ms", std::abs(buffered.median_delay(kLate) - buffered.median_delay(kEarly))},
          {"audio_no_buffer_p50_ms", unbuffered.median_delay(kUnbuffered)}};
}

}  // namespace qavra::bench
