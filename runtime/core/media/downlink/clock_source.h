#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "media/downlink/time_jumps.h"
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
    /// All the jumps of the times that have played: `pts_us` less this is on the times with which the stream began.
    int64_t jumped_us = 0;
  };

  // These may be called under any track's mutex. Times `now_us` are monotonic.
  Reading read() const;
  /// `arrived_us` is when the frame that played last arrived.
  void advance(int64_t pts_us, int64_t arrived_us);
  /// Of each frame the track receives, in order: a jump of their times counts once the frame that made it plays.
  void note_received(int64_t pts_us, int64_t now_us);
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
  DownlinkTimeJumps received_jumps_;
  struct Jump {
    int64_t arrived_us;  // Of the frame that made it.
    int64_t by_us;
  };
  std::deque<Jump> unplayed_jumps_;
  std::vector<Entry> followers_;
};

}  // namespace qavra::media
