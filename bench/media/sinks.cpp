/*
 * Builds library outputs whose sinks are either callbacks or a real audio device. A callback sink
 * passes each frame's time stamp on to a function or a Recorder, while the device one reports
 * nothing here. Each constructor joins a sink to its output, and attach then ties that output to a
 * connection's stream.
 */
#include "media/sinks.h"

namespace qavra::bench {

// The library is handed the addresses of callbacks_ and of this object, so a Screen must stay
// where it is. Members are built in the order of their declaration, which has callbacks_ ready
// before vout_ takes its address, and destroys output_ and vout_ before what they call.
Screen::Screen(std::function<void(std::int64_t)> on_picture)
    : on_picture_(std::move(on_picture)),
      callbacks_{.on_frame = [](QavraVideoVout*, const QavraVideoPixelFrame* frame,
                                void* self) { static_cast<Screen*>(self)->on_picture_(frame->pts_us); },
                 .user_data = this},
      vout_(make(std::bind_front(qavra_video_vout_create_callback, &callbacks_), qavra_video_vout_destroy,
                 "make a vout")),
      output_(make(qavra_video_output_create, qavra_video_output_destroy, "make a video output")) {
  check(qavra_video_output_attach_view(output(), vout_.get()), "attach the view");
}

void Screen::attach(QavraConn* conn) { check(qavra_video_output_attach(output(), conn, kStream), "attach the screen"); }

// `played` is kept by address and must outlive the Speaker.
Speaker::Speaker(Recorder& played, QavraOutputBufferStrategy strategy)
    : callbacks_{.on_frame = [](QavraAudioAout*, const QavraAudioPcmFrame* frame,
                                void* recorder) { static_cast<Recorder*>(recorder)->note(frame->pts_us); },
                 .user_data = &played},
      aout_(make(std::bind_front(qavra_audio_aout_create_callback, &callbacks_), qavra_audio_aout_destroy,
                 "make an aout")),
      output_(make(qavra_audio_output_create, qavra_audio_output_destroy, "make an audio output")) {
  const QavraOutputBufferOptions options{strategy};
  check(qavra_audio_output_set_buffer_options(output_.get(), &options), "choose the buffering");
  check(qavra_audio_output_set_aout(output_.get(), aout_.get()), "set the aout");
}

void Speaker::attach(QavraConn* conn) {
  check(qavra_audio_output_attach(output_.get(), conn, kStream), "attach the speaker");
}

Loudspeaker::Loudspeaker()
    : aout_(make(qavra_audio_apple_create_audio_queue_aout, qavra_audio_aout_destroy, "make a speaker")),
      output_(make(qavra_audio_output_create, qavra_audio_output_destroy, "make an audio output")) {
  check(qavra_audio_output_set_aout(output_.get(), aout_.get()), "set the speaker");
}

void Loudspeaker::attach(QavraConn* conn) {
  check(qavra_audio_output_attach(output_.get(), conn, kStream), "attach the speaker");
}

}  // namespace qavra::bench
