/// Inputs that note when each frame enters the library.
#pragma once

#include <optional>

#include "media/clip.h"
#include "media/scene.h"
#include "media/sinks.h"

namespace qavra::bench {

Handle<QavraVideoVin> make_vin();

/// What happens to a feed's frames from the time `at` on: those that fall due within `stall` of it are held back
/// until the stall ends, and then go at once, as after a blackout of the network; and `jump` is added to the stamps.
struct Disturbance {
  Clock::duration at = std::chrono::hours(24);  // Never, in a benchmark.
  Clock::duration stall{0};
  std::chrono::microseconds jump{0};
};

/// A video input on the pattern camera.
class Camera {
 public:
  Camera();

  /// Notes each picture as the camera's callback begins, by the stamp that the peer will see. Call it before start.
  void record(Recorder& captured);
  void attach(QavraConn* conn);
  void start();

 private:
  std::optional<std::int64_t> origin_us_;  // Of the camera's thread.
  std::optional<Screen> preview_;
  Handle<QavraVideoVin> vin_;
  Handle<QavraVideoInput> input_;
};

/// An audio input on the sound server's default source, which cancels echo as a call's does. G.711 at 8 kHz.
class Microphone {
 public:
  Microphone();

  void attach(QavraConn* conn);
  void start();

 private:
  Handle<QavraAudioAin> ain_;
  Handle<QavraAudioInput> input_;
};

/// A started encoded audio input.
class AudioFeed {
 public:
  /// Silent, or with a marker where each marker spacing begins.
  explicit AudioFeed(bool markers = false);

  void attach(QavraConn* conn);
  /// Submits each frame when its time stamp, counted from `start`, falls due.
  void play(Clock::time_point start, Clock::duration duration, const Disturbance& disturbance = {});
  Values submitted() const { return submitted_.values(); }

 private:
  const bool markers_;
  Recorder submitted_;
  Handle<QavraAudioEncodedInput> input_;
};

/// A started encoded video input that encodes the scene with the library's encoder as each picture falls due, as the
/// input of a camera would, so that the time that a picture takes is counted from the moment it was taken.
class LiveVideo {
 public:
  LiveVideo();

  void attach(QavraConn* conn);
  /// As AudioFeed's. Notes each picture as it is taken, before it is encoded.
  void play(Clock::time_point start, Clock::duration duration);
  Values taken() const { return taken_.values(); }

 private:
  const Scene scene_;
  Recorder taken_;
  Handle<QavraVideoEncoder> encoder_;
  Handle<QavraVideoEncodedInput> input_;
};

/// A started encoded video input, with a clip to loop.
class VideoFeed {
 public:
  VideoFeed();

  void attach(QavraConn* conn);
  /// As AudioFeed's.
  void play(Clock::time_point start, Clock::duration duration, const Disturbance& disturbance = {});
  Values submitted() const { return submitted_.values(); }

 private:
  const Clip clip_ = make_clip();
  Recorder submitted_;
  Handle<QavraVideoEncodedInput> input_;
};

/// Sound and the pictures that follow it, on one stream.
struct AvFeed {
  explicit AvFeed(bool markers = false) : audio(markers) {}

  void attach(QavraConn* conn) {
    audio.attach(conn);
    video.attach(conn);
  }
  /// Both at once, as their feeds' own.
  void play(Clock::time_point start, Clock::duration duration, const Disturbance& disturbance = {});

  AudioFeed audio;
  VideoFeed video;
};

}  // namespace qavra::bench
