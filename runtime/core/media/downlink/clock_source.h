#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media/frames.h"

namespace qavra::media {

class DownlinkClockSource;

/// A track that times its pictures by another track's clock.
class DownlinkClockFollower {
 public:
  virtual ~DownlinkClockFollower() = default;

  /// Called on the source's playout thread, so it only notifies and takes no lock.
  virtual void on_source_advanced() = 0;
  /// The follower is to go on by its own clock, if it still follows `source`. Called with no lock held.
  virtual void on_source_gone(const DownlinkClockSource& source) = 0;
  /// The time between its last two submitted frames, or a negative number. Takes no lock.
  virtual int64_t input_frame_interval_us() const = 0;
};

/// A track's playout position as other tracks see it. It stands apart from the track, so that a follower neither takes
/// the track's mutex nor depends on its life; and it holds its followers weakly, so that it does not depend on theirs.
class DownlinkClockSource {
 public:
  struct Reading {
    int64_t pts_us = kNoPts;
    bool has_played = false;  // Since the track's start.
    bool drained = false;     // The stream has ended, and all of it was played.
    /// What the track had received beyond `pts_us` and not yet played, when `measured_us` it was last looked at. The
    /// two added make the newest time that had arrived by then.
    int64_t buffered_us = 0;
    int64_t measured_us = 0;
    int64_t advanced_us = 0;        // When `pts_us` last moved.
    int64_t received_us = 0;        // When media last arrived; 0 for none since the track's start.
    int64_t arriving_since_us = 0;  // When it began to arrive without a pause.
    int64_t pause_us = 0;           // A time between two arrivals longer than this is a pause.
    int64_t interval_us = 0;        // What the newest media received lasts; 0 if that is not known.
  };

  // These may be called under any track's mutex. Times `now_us` are monotonic.
  Reading read() const;
  void advance(int64_t pts_us, int64_t buffered_us, int64_t now_us);
  /// For a look at the track that played nothing.
  void note_buffered(int64_t buffered_us, int64_t now_us);
  /// `interval_us` is the time that the media received lasts, or 0 if that is not known.
  void note_received(int64_t now_us, int64_t interval_us);
  void note_drained();
  void reset();
  /// Lists a follower once, however often it is added.
  void add_follower(const std::shared_ptr<DownlinkClockFollower>& follower);
  void remove_follower(const DownlinkClockFollower* follower);

  // These call the followers, and so are called with no lock held.
  void wake_followers() const;
  void dismiss_followers();
  /// 0 when no follower knows its interval.
  int64_t shortest_follower_frame_interval_us() const;

 private:
  struct Entry {
    const DownlinkClockFollower* address;
    std::weak_ptr<DownlinkClockFollower> follower;
  };

  std::vector<Entry> followers() const;

  mutable std::mutex mutex_;  // A leaf: guards the fields below.
  Reading reading_;
  std::vector<Entry> followers_;
};

}  // namespace qavra::media
