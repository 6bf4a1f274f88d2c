/// When things happened. All processes of a machine share the monotonic clock, so their times can be subtracted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace qavra::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;
using Values = std::vector<double>;

inline double now_ms() { return Milliseconds(Clock::now().time_since_epoch()).count(); }

/// By nearest rank. Throws if there are no values.
double percentile(Values values, double percent);
inline double median(const Values& values) { return percentile(values, 50); }

/// For each frame's time stamp, in whole milliseconds as on the wire, the time at which it passed some point.
using Timeline = std::map<std::int64_t, double>;

/// Makes a timeline. Any thread may call it.
class Recorder {
 public:
  void note(std::int64_t pts_us) { note_at(pts_us, now_ms()); }
  void note_at(std::int64_t pts_us, double time);
  /// Stamps and times by turns, as a report carries them.
  Values values() const;

 private:
  mutable std::mutex mutex_;
  Values values_;
};

Timeline to_timeline(const Values& values);

/// The time stamps from `begin` up to, but without, `end`.
struct Span {
  std::chrono::milliseconds begin;
  std::chrono::milliseconds end;
};

/// How long each frame of the span took. One that never arrived took infinitely long.
Values delays(const Timeline& sent, const Timeline& arrived, Span span);

}  // namespace qavra::bench
