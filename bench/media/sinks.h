/// Outputs that note when each frame reaches the application.
#pragma once

#include <functional>

#include "harness/link.h"
#include "harness/timeline.h"

namespace qavra::bench {

/// A video output on a callback vout.
class Screen {
 public:
  /// `on_picture` gets each picture's time stamp.
  explicit Screen(std::function<void(std::int64_t pts_us)> on_picture);
  explicit Screen(Recorder& shown) : Screen(std::bind_front(&Recorder::note, &shown)) {}
  Screen(const Screen&) = delete;

  void attach(QavraConn* conn);
  QavraVideoOutput* output() const { return output_.get(); }

 private:
  const std::function<void(std::int64_t)> on_picture_;
  const QavraVideoVoutCallbacks callbacks_;
  Handle<QavraVideoVout> vout_;
  Handle<QavraVideoOutput> output_;
};

/// An audio output on the sound server's default sink, with the automatic buffer.
class Loudspeaker {
 public:
  Loudspeaker();

  void attach(QavraConn* conn);
  QavraAudioOutput* output() const { return output_.get(); }

 private:
  Handle<QavraAudioAout> aout_;
  Handle<QavraAudioOutput> output_;
};

/// An audio output on a callback aout, which takes one frame at a time.
class Speaker {
 public:
  explicit Speaker(Recorder& played, QavraOutputBufferStrategy strategy = QAVRA_OUTPUT_BUFFER_STRATEGY_AUTOMATIC);

  void attach(QavraConn* conn);

 private:
  const QavraAudioAoutCallbacks callbacks_;
  Handle<QavraAudioAout> aout_;
  Handle<QavraAudioOutput> output_;
};

}  // namespace qavra::bench
