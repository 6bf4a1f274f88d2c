#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "devices.h"

/// One connection, with audio and video in both directions. Destroying it hangs up.
class Call {
 public:
  /// The connection may be a new one or an accepted one.
  Call(Handle<QavraConn> conn, const Devices& devices);

  void dial(const char* peer, const char* token);

  /// Asks the peer for its video from a key frame on. Call it once connected.
  void request_video();

  QavraConnState state() const { return state_; }
  /// Whether the call has connected at some time.
  bool ever_connected() const { return connected_; }
  /// Whether a frame has come from the peer, which shows that the path between the two works.
  bool receiving() const { return receiving_; }
  QavraError error() const { return error_; }
  std::string status() const;

 private:
  void play(const Devices& devices);
  void send_microphone(QavraAudioAin* microphone);
  void send_tone();
  void send_camera(QavraVideoVin* camera);

  // Set by the callbacks, on the library's threads.
  std::atomic<QavraConnState> state_ = QAVRA_CONN_STATE_IDLE;
  std::atomic<QavraError> error_ = QAVRA_ERROR_OK;
  std::atomic<bool> receiving_ = false;
  std::atomic<bool> connected_ = false;
  std::atomic<QavraAudioOutputState> audio_state_ = QAVRA_OUTPUT_STATE_IDLE;
  std::atomic<QavraVideoOutputState> video_state_ = QAVRA_OUTPUT_STATE_IDLE;

  // They may be destroyed in any order.
  Handle<QavraConn> conn_;
  Handle<QavraAudioOutput> audio_output_ =
      make(qavra_audio_output_create, qavra_audio_output_destroy, "make an output");
  Handle<QavraVideoOutput> video_output_ =
      make(qavra_video_output_create, qavra_video_output_destroy, "make an output");
  Handle<QavraAudioInput> audio_input_ = make(qavra_audio_input_create, qavra_audio_input_destroy, "make an input");
  Handle<QavraVideoInput> video_input_ = make(qavra_video_input_create, qavra_video_input_destroy, "make an input");
  Handle<QavraAudioEncodedInput> tone_input_ =
      make(qavra_audio_encoded_input_create, qavra_audio_encoded_input_destroy, "make an input");
  std::jthread tone_;
};
