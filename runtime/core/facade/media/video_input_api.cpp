// The two video inputs.
#include <qavra/input.h>

#include "facade/media/bindings.h"
#include "facade/media/video_input.h"
#include "foundation/clock.h"

using namespace qavra;
using namespace qavra::facade;

struct QavraVideoEncodedInput final : VideoUplinkInput<QavraVideoEncodedInput, QavraVideoEncodedInputObserver> {
 public:
  static constexpr char kName[] = "video_encoded_input";

  QavraVideoEncodedInput() : VideoUplinkInput(InputKind::kVideoEncoded, kName) {}

  QavraError set_options(const QavraVideoEncodedInputOptions* options) {
    if (!options) return QAVRA_ERROR_INVALID_ARGUMENT;
    const std::lock_guard lock(mutex);
    options_ = *options;
    return QAVRA_ERROR_OK;
  }

  QavraError submit_video_encoded_uplink_frame(const QavraVideoEncodedFrame* frame) {
    if (!frame) return QAVRA_ERROR_INVALID_ARGUMENT;
    const auto running = uplink();
    if (!running) return QAVRA_ERROR_NOT_STARTED;
    if (rules_out(*frame)) return QAVRA_ERROR_INVALID_ARGUMENT;
    // The uplink stamps it on the runtime's timeline, once it is its turn to go.
    QavraVideoEncodedFrame submitted = *frame;
    submitted.pts_us = send_clock().from_application(placement, frame->pts_us, monotonic_time_us());
    return qavra_media_uplink_video_submit_encoded_frame(running.get(), &submitted);
  }

  void request_key_frame(const QavraConn& conn, uint8_t stream_id) override {
    notify(&QavraVideoEncodedInputObserver::on_key_frame_requested);
    kLog.info("[video_key_frame_request] done route=platform_encoded conn=%p stream=%u input=%p error=%d", &conn,
              stream_id, this, QAVRA_ERROR_OK);
  }

 private:
  bool rules_out(const QavraVideoEncodedFrame& frame) {
    const std::lock_guard lock(mutex);
    return (options_.codec != 0 && options_.codec != frame.codec) ||
           (options_.bitstream_format != 0 && options_.bitstream_format != frame.bitstream_format);
  }

  QavraError configure_locked(QavraMediaUplinkVideo* uplink) override {
    return connect_uplink(uplink,
                          {.codec = options_.codec != 0 ? options_.codec : QavraMediaCodec{QAVRA_MEDIA_CODEC_H264}});
  }

  QavraVideoEncodedInputOptions options_{};  // Guarded by the mutex.
};

QavraError qavra_video_input_create(QavraVideoInput** out_input) { return create_object(out_input); }

void qavra_video_input_destroy(QavraVideoInput* input) { destroy_object(input); }

QavraError qavra_video_input_set_observer(QavraVideoInput* input, const QavraVideoInputObserver* observer,
                                          void* user_data) {
  return call(input, &QavraVideoInput::set_observer, observer, user_data);
}

QavraError qavra_video_input_set_options(QavraVideoInput* input, const QavraVideoInputOptions* options) {
  return call(input, &QavraVideoInput::set_options, options);
}

QavraError qavra_video_input_attach(QavraVideoInput* input, QavraConn* conn, uint8_t stream_id) {
  return with_live(input, [&] { return attach_input(QavraVideoInput::kName, input, conn, stream_id); });
}

QavraError qavra_video_input_detach(QavraVideoInput* input, QavraConn* conn) {
  return with_live(input, [&] { return detach_input(QavraVideoInput::kName, input, conn); });
}

QavraError qavra_video_input_start(QavraVideoInput* input) { return call(input, &Input::start); }

QavraError qavra_video_input_stop(QavraVideoInput* input) { return call(input, &Input::stop); }

QavraError qavra_video_input_set_vin(QavraVideoInput* input, QavraVideoVin* vin) {
  if (!is_null_or_live(vin)) return QAVRA_ERROR_ALREADY_DESTROYED;
  return call(input, &QavraVideoInput::set_vin, vin);
}

QavraError qavra_video_input_attach_preview(QavraVideoInput* input, QavraVideoOutput* output) {
  return call(input, &QavraVideoInput::attach_preview, output);
}

QavraError qavra_video_input_detach_preview(QavraVideoInput* input) {
  return call(input, &QavraVideoInput::detach_preview);
}

QavraError qavra_video_encoded_input_create(QavraVideoEncodedInput** out_input) { return create_object(out_input); }

void qavra_video_encoded_input_destroy(QavraVideoEncodedInput* input) { destroy_object(input); }

QavraError qavra_video_encoded_input_set_observer(QavraVideoEncodedInput* input,
                                                  const QavraVideoEncodedInputObserver* observer, void* user_data) {
  return call(input, &QavraVideoEncodedInput::set_observer, observer, user_data);
}

QavraError qavra_video_encoded_input_set_options(QavraVideoEncodedInput* input,
                                                 const QavraVideoEncodedInputOptions* options) {
  return call(input, &QavraVideoEncodedInput::set_options, options);
}

QavraError qavra_video_encoded_input_attach(QavraVideoEncodedInput* input, QavraConn* conn, uint8_t stream_id) {
  return with_live(input, [&] { return attach_input(QavraVideoEncodedInput::kName, input, conn, stream_id); });
}

QavraError qavra_video_encoded_input_detach(QavraVideoEncodedInput* input, QavraConn* conn) {
  return with_live(input, [&] { return detach_input(QavraVideoEncodedInput::kName, input, conn); });
}

QavraError qavra_video_encoded_input_start(QavraVideoEncodedInput* input) { return call(input, &Input::start); }

QavraError qavra_video_encoded_input_stop(QavraVideoEncodedInput* input) { return call(input, &Input::stop); }

QavraError qavra_video_encoded_input_submit_frame(QavraVideoEncodedInput* input, const QavraVideoEncodedFrame* frame) {
  return call(input, &QavraVideoEncodedInput::submit_video_encoded_uplink_frame, frame);
}
