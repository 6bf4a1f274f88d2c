// The two audio inputs.
#include <qavra/input.h>
#include <qavra/uplink_audio.h>

#include "audio/format.h"
#include "facade/media/bindings.h"
#include "facade/media/input.h"
#include "facade/media/uplink_routing.h"
#include "foundation/clock.h"

using namespace qavra;
using namespace qavra::facade;

namespace qavra::facade {

struct AudioUplinkApi {
  using Uplink = QavraMediaUplinkAudio;
  static constexpr auto create = qavra_media_uplink_audio_create;
  static constexpr auto destroy = qavra_media_uplink_audio_destroy;
  static constexpr auto start = qavra_media_uplink_audio_start;
  static constexpr auto stop = qavra_media_uplink_audio_stop;
  static constexpr auto clear_observer = qavra_media_uplink_audio_clear_observer;
  static constexpr auto clear_sink = qavra_media_uplink_audio_clear_sink;
  static constexpr auto set_pts_source = qavra_media_uplink_audio_set_pts_source;
};

}  // namespace qavra::facade

struct QavraAudioInput final : Observed<UplinkInput<AudioUplinkApi>, QavraAudioInput, QavraAudioInputObserver> {
 public:
  static constexpr char kName[] = "audio_input";

  QavraAudioInput() : Observed(InputKind::kAudio, kName) {}

  QavraError set_ain(QavraAudioAin* ain) {
    const std::lock_guard lock(mutex);
    if (!ain || is_running_locked()) return QAVRA_ERROR_INVALID_ARGUMENT;
    ain_ = ain;
    return QAVRA_ERROR_OK;
  }

  QavraError set_options(const QavraAudioInputOptions* requested) {
    const QavraAudioInputOptions options = with_defaults(requested ? *requested : QavraAudioInputOptions{});
    const QavraAudioFormat format = qavra_audio_make_format(options.sample_rate, options.channels);
    if (options.codec > QAVRA_MEDIA_CODEC_PCM || !qavra_audio_is_supported_format(&format))
      return QAVRA_ERROR_INVALID_ARGUMENT;
    const std::lock_guard lock(mutex);
    options_ = options;
    return QAVRA_ERROR_OK;
  }

 private:
  static QavraAudioInputOptions with_defaults(QavraAudioInputOptions options) {
    if (options.codec == 0) options.codec = QAVRA_MEDIA_CODEC_G711A;
    if (options.sample_rate == 0) options.sample_rate = QAVRA_AUDIO_SAMPLE_RATE_8000;
    if (options.channels == 0) options.channels = 1;
    return options;
  }

  static void on_audio_uplink_encoded(QavraMediaUplinkAudio*, const QavraAudioEncodedFrame* frame, void* input) {
    send_to_bindings(*static_cast<QavraAudioInput*>(input), *frame);
  }

  QavraError configure_locked(QavraMediaUplinkAudio* uplink) override {
    static constexpr QavraMediaUplinkAudioSink kSink{on_audio_uplink_encoded};
    if (!ain_) return QAVRA_ERROR_NOT_INITIALIZED;
    const QavraMediaUplinkAudioOptions options{
        options_.codec, qavra_audio_make_format(options_.sample_rate, options_.channels),
        static_cast<uint32_t>(options_.aec), static_cast<uint32_t>(options_.agc), static_cast<uint32_t>(options_.ans)};
    if (const QavraError error = qavra_media_uplink_audio_set_ain(uplink, ain_)) return error;
    if (const QavraError error = qavra_media_uplink_audio_set_options(uplink, &options)) return error;
    return qavra_media_uplink_audio_set_sink(uplink, &kSink, this);
  }

  // Guarded by the mutex.
  QavraAudioInputOptions options_ = with_defaults({});
  QavraAudioAin* ain_ = nullptr;
};

struct QavraAudioEncodedInput final : Observed<Input, QavraAudioEncodedInput, QavraAudioEncodedInputObserver> {
 public:
  static constexpr char kName[] = "audio_encoded_input";

  QavraAudioEncodedInput() : Observed(InputKind::kAudioEncoded, kName) {}

  QavraError set_options(const QavraAudioEncodedInputOptions* requested) {
    const QavraAudioEncodedInputOptions options = requested ? *requested : QavraAudioEncodedInputOptions{};
    if (!is_valid(options)) return QAVRA_ERROR_INVALID_ARGUMENT;
    const std::lock_guard lock(mutex);
    options_ = options;
    return QAVRA_ERROR_OK;
  }

  QavraError submit_audio_encoded_input_frame(const QavraAudioEncodedFrame* submitted) {
    if (!submitted) return QAVRA_ERROR_INVALID_ARGUMENT;
    QavraAudioEncodedFrame frame = *submitted;
    frame.format.bits_per_sample = audio::kBitsPerSample;
    if (!qavra_audio_is_valid_encoded_frame(&frame, frame.codec)) return QAVRA_ERROR_INVALID_ARGUMENT;

    std::unique_lock lock(mutex);
    if (!started) return QAVRA_ERROR_NOT_STARTED;
    const bool ruled_out = options_.codec != 0 && (static_cast<QavraMediaCodec>(options_.codec) != frame.codec ||
                                                   format_of(options_) != frame.format);
    lock.unlock();
    if (ruled_out) return QAVRA_ERROR_INVALID_ARGUMENT;
    SendClock& clock = send_clock();
    frame.pts_us = clock.stamp(clock.from_application(placement, frame.pts_us, monotonic_time_us()));
    return send_to_bindings(*this, frame);
  }

 private:
  static QavraAudioFormat format_of(const QavraAudioEncodedInputOptions& options) {
    return qavra_audio_make_format(options.sample_rate, options.channels);
  }

  static bool is_valid(const QavraAudioEncodedInputOptions& options) {
    const QavraAudioFormat format = format_of(options);
    if (options.codec == 0) return options.sample_rate == 0 && options.channels == 0;
    if (options.codec == QAVRA_MEDIA_CODEC_AMR_NB) return qavra_audio_is_supported_amr_nb_format(&format);
    return options.codec >= QAVRA_MEDIA_CODEC_G711A && options.codec <= QAVRA_MEDIA_CODEC_OPUS &&
           qavra_audio_is_supported_format(&format);
  }

  QavraAudioEncodedInputOptions options_{};  // Guarded by the mutex.
};

QavraError qavra_audio_input_create(QavraAudioInput** out_input) { return create_object(out_input); }

void qavra_audio_input_destroy(QavraAudioInput* input) { destroy_object(input); }

QavraError qavra_audio_input_set_observer(QavraAudioInput* input, const QavraAudioInputObserver* observer,
                                          void* user_data) {
  return call(input, &QavraAudioInput::set_observer, observer, user_data);
}

QavraError qavra_audio_input_set_options(QavraAudioInput* input, const QavraAudioInputOptions* options) {
  return call(input, &QavraAudioInput::set_options, options);
}

QavraError qavra_audio_input_attach(QavraAudioInput* input, QavraConn* conn, uint8_t stream_id) {
  return with_live(input, [&] { return attach_input(QavraAudioInput::kName, input, conn, stream_id); });
}

QavraError qavra_audio_input_detach(QavraAudioInput* input, QavraConn* conn) {
  return with_live(input, [&] { return detach_input(QavraAudioInput::kName, input, conn); });
}

QavraError qavra_audio_input_start(QavraAudioInput* input) { return call(input, &Input::start); }

QavraError qavra_audio_input_stop(QavraAudioInput* input) { return call(input, &Input::stop); }

QavraError qavra_audio_input_set_ain(QavraAudioInput* input, QavraAudioAin* ain) {
  if (!is_null_or_live(ain)) return QAVRA_ERROR_ALREADY_DESTROYED;
  return call(input, &QavraAudioInput::set_ain, ain);
}

QavraError qavra_audio_encoded_input_create(QavraAudioEncodedInput** out_input) { return create_object(out_input); }

void qavra_audio_encoded_input_destroy(QavraAudioEncodedInput* input) { destroy_object(input); }

QavraError qavra_audio_encoded_input_set_observer(QavraAudioEncodedInput* input,
                                                  const QavraAudioEncodedInputObserver* observer, void* user_data) {
  return call(input, &QavraAudioEncodedInput::set_observer, observer, user_data);
}

QavraError qavra_audio_encoded_input_set_options(QavraAudioEncodedInput* input,
                                                 const QavraAudioEncodedInputOptions* options) {
  return call(input, &QavraAudioEncodedInput::set_options, options);
}

QavraError qavra_audio_encoded_input_attach(QavraAudioEncodedInput* input, QavraConn* conn, uint8_t stream_id) {
  return with_live(input, [&] { return attach_input(QavraAudioEncodedInput::kName, input, conn, stream_id); });
}

QavraError qavra_audio_encoded_input_detach(QavraAudioEncodedInput* input, QavraConn* conn) {
  return with_live(input, [&] { return detach_input(QavraAudioEncodedInput::kName, input, conn); });
}

QavraError qavra_audio_encoded_input_start(QavraAudioEncodedInput* input) { return call(input, &Input::start); }

QavraError qavra_audio_encoded_input_stop(QavraAudioEncodedInput* input) { return call(input, &Input::stop); }

QavraError qavra_audio_encoded_input_submit_frame(QavraAudioEncodedInput* input, const QavraAudioEncodedFrame* frame) {
  return call(input, &QavraAudioEncodedInput::submit_audio_encoded_input_frame, frame);
}
