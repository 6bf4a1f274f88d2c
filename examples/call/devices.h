#pragma once

#include <string>
#include <vector>

#include "support.h"

/// The camera, microphone, speaker and window of this machine, or stand-ins for those that it lacks.
class Devices {
 public:
  /// Says which stand-ins it uses. With an `out_dir`, those for the speaker and the window save what they are given.
  Devices(bool use_hardware, std::string out_dir, const std::string& window_title);

  QavraVideoVin* camera() const { return camera_.get(); }
  QavraAudioAin* microphone() const { return microphone_.get(); }  ///< Null if there is none.
  QavraAudioAout* speaker() const { return speaker_.get(); }
  QavraVideoVout* screen() const { return screen_.get(); }

  /// Writes the sound that the stand-in for the speaker has collected. Call it when nothing is playing.
  void save_sound() const;

 private:
  static void on_sound(QavraAudioAout*, const QavraAudioPcmFrame* frame, void* self);
  static void on_picture(QavraVideoVout*, const QavraVideoPixelFrame* frame, void* self);

  const std::string out_dir_;
  QavraAudioFormat sound_format_{};
  std::vector<int16_t> sound_;
  unsigned pictures_ = 0;

  Handle<QavraVideoVin> camera_;
  Handle<QavraAudioAin> microphone_;
  Handle<QavraAudioAout> speaker_;
  Handle<QavraVideoVout> screen_;
};
