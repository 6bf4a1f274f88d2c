/*
 * Implements the public send functions. They check the arguments and the handle, then run the
 * matching adapter function through with_connection, inside an exception barrier that supplies an
 * error code as the fallback. Control requests share one path that differs only in the engine
 * function and retry rule. Failures of audio and video frames are logged through a throttle, those
 * of the other calls each time.
 */
#include <qavra/transport.h>

#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"
#include "transport/adapter.h"
#include "transport/api_checks.h"
#include "transport/logs.h"

using namespace qavra;
using namespace qavra::engine;
using namespace qavra::transport;

namespace {

// The checks run from general to specific: library, null, then liveness. The caller learns the
// first that fails.
QavraError check_connection(const QavraTransportConn* conn) {
  if (!is_initialized()) return QAVRA_ERROR_NOT_INITIALIZED;
  if (!conn) return QAVRA_ERROR_INVALID_ARGUMENT;
  return live_handle(conn) ? QAVRA_ERROR_OK : QAVRA_ERROR_ALREADY_DESTROYED;
}

QavraError check_frame(const QavraTransportConn* conn, uint8_t reserved, const void* payload, uint32_t length) {
  // A null payload is accepted only with length 0, and the reserved byte must be zero.
  if (reserved != 0 || (!payload && length != 0)) return QAVRA_ERROR_INVALID_ARGUMENT;
  return check_connection(conn);
}

template <typename Frame>
bool has_media_type(const Frame* frame, uint8_t first, uint8_t last) {
  // The null test comes first, so after a true result the caller may read the frame. Both ends of
  // the range are included.
  return frame && frame->header.media_type >= first && frame->header.media_type <= last;
}

// Record is deduced from the sender and from the argument, so pairing a sender with the wrong kind
// of record does not compile.
template <typename Record>
QavraError send(QavraError (*sender)(Connection&, const Record&), QavraTransportConn* conn, const Record& record) {
  return exception_barrier(
      [&] { return with_connection(conn, [&](Connection& connection) { return sender(connection, record); }); },
      QAVRA_ERROR_TRANSPORT_RESOURCE_EXHAUSTED);
}

QavraError control(const ControlRequest& request, QavraTransportConn* conn, uint8_t stream_id) {
  // A refused handle returns before the start line, so it leaves no log line from this function.
  if (const QavraError error = check_connection(conn)) return error;
  kApiLog.info("[%s] start connection=%p stream_id=%u", request.name, conn, stream_id);
  const QavraError status = exception_barrier([&] {
    return with_connection(
        conn, [&](Connection& connection) { return send_control_request(connection, request, stream_id); });
  });
  if (status) {
    kApiLog.error("[%s] failed status=%d", request.name, status);
  } else {
    // For a call made inside a callback, this line may also stand for a request that was queued
    // and not yet sent.
    kApiLog.info("[%s] done connection=%p stream_id=%u", request.name, conn, stream_id);
  }
  return status;
}

// Returns the status unchanged, so that a function can log and return in one statement.
QavraError log_outcome(const char* name, const QavraTransportConn* conn, QavraError status) {
  if (status) {
    kApiLog.error("[%s] failed status=%d", name, status);
  } else {
    kApiLog.info("[%s] done connection=%p", name, conn);
  }
  return status;
}

QavraError send_video_and_count(Connection& connection, const QavraTransportVideoFrame& frame) {
  // One throttle serves all connections, so the count in the log is not that of a single
  // connection.
  static LogThrottle failures;
  const QavraError status = send_video_frame(connection, frame);
  // Only a failure ticks the throttle, and the line is written only when tick returns a count.
  if (const auto count = status ? failures.tick() : std::nullopt) {
    // send_video_frame has released the mutex by now, so it can be taken again. The values logged
    // are the current ones and may have changed since the failure.
    const std::lock_guard lock(connection.state_mutex);
    kApiLog.error(
        "[send_video_frame] failed status=%d count=%llu state=%d send_buffer_used=%zu bootstrap_required=%d "
        "bootstrap_pending=%d",
        status, *count, connection.state, connection.send_buffer_used, connection.video_bootstrap.bootstrap_required(),
        connection.video_bootstrap.bootstrap_pending());
  }
  return status;
}

}  // namespace

QavraError qavra_transport_send_command(QavraTransportConn* conn, const QavraTransportCommand* command) {
  if (const QavraError error = check_connection(conn)) return error;
  // The length must fit the engine's 32-bit parameter. Without this bound, a length of 4294967297
  // would be cut to 1 on the way there.
  if (!command || (!command->data && command->length != 0) || command->length > UINT32_MAX)
    return QAVRA_ERROR_INVALID_ARGUMENT;
  kApiLog.info("[send_command] start connection=%p command=0x%08X len=%zu", conn, command->command, command->length);
  return log_outcome("send_command", conn, send(send_command, conn, *command));
}

QavraError qavra_transport_send_stream_message(QavraTransportConn* conn, const QavraTransportStreamMessage* message) {
  // Must precede the start line, which already reads the message.
  if (!message) return QAVRA_ERROR_INVALID_ARGUMENT;
  kApiLog.info("[send_stream_message] start connection=%p stream_id=%u len=%u", conn, message->stream_id,
               message->length);
  // Other message types are refused without looking at the handle. This refusal is logged as a
  // failure, since the start line has been written.
  QavraError status = message->type == QAVRA_TRANSPORT_MEDIA_STREAM_MESSAGE
                          ? check_frame(conn, message->reserved, message->payload, message->length)
                          : QAVRA_ERROR_INVALID_ARGUMENT;
  if (!status) status = send(send_stream_message, conn, *message);
  return log_outcome("send_stream_message", conn, status);
}

QavraError qavra_transport_send_audio_frame(QavraTransportConn* conn, const QavraTransportAudioFrame* frame) {
  if (!has_media_type(frame, QAVRA_TRANSPORT_MEDIA_AUDIO_PCM, QAVRA_TRANSPORT_MEDIA_AUDIO_AMR_NB))
    return QAVRA_ERROR_INVALID_ARGUMENT;
  QavraError status = check_frame(conn, frame->header.reserved, frame->payload, frame->header.length);
  // Failed checks and failed sends meet in status, so both count towards the throttle below. A
  // null frame or a wrong media type has returned earlier and does not.
  if (!status) status = send(send_audio_frame, conn, *frame);

  static LogThrottle failures;
  if (const auto count = status ? failures.tick() : std::nullopt) {
    kApiLog.error("[send_audio_frame] failed status=%d count=%llu", status, *count);
  }
  return status;
}

QavraError qavra_transport_send_video_frame(QavraTransportConn* conn, const QavraTransportVideoFrame* frame) {
  if (!has_media_type(frame, QAVRA_TRANSPORT_MEDIA_VIDEO_MJPEG, QAVRA_TRANSPORT_MEDIA_VIDEO_H265))
    return QAVRA_ERROR_INVALID_ARGUMENT;
  // Frames refused here are not counted as failures; counting begins in send_video_and_count.
  if (const QavraError error = check_frame(conn, frame->header.reserved, frame->payload, frame->header.length))
    return error;
  return send(send_video_and_count, conn, *frame);
}

QavraError qavra_transport_request_key_frame(QavraTransportConn* conn, uint8_t stream_id) {
  // Retry::kYes repeats the request while the engine is busy or the channel is not open yet, so
  // outside a callback this call can block for about two seconds.
  return control({"request_key_frame", "QaVraRequestKeyFrame", QaVraRequestKeyFrame, Retry::kYes}, conn, stream_id);
}

QavraError qavra_transport_subscribe_video(QavraTransportConn* conn, uint8_t stream_id) {
  return control({"subscribe_video", "QaVraSubscribeVideo", QaVraSubscribeVideo, Retry::kYes}, conn, stream_id);
}

QavraError qavra_transport_unsubscribe_video(QavraTransportConn* conn, uint8_t stream_id) {
  // Retry::kNo allows a single attempt, and a busy engine is reported to the caller at once. If
  // the call comes from a callback while other requests are queued, the worker makes that attempt
  // and its result is only logged.
  return control({"unsubscribe_video", "QaVraUnsubscribeVideo", QaVraUnsubscribeVideo, Retry::kNo}, conn, stream_id);
}

QavraError qavra_transport_subscribe_audio(QavraTransportConn* conn, uint8_t stream_id) {
  return control({"subscribe_audio", "QaVraSubscribeAudio", QaVraSubscribeAudio, Retry::kYes}, conn, stream_id);
}

QavraError qavra_transport_unsubscribe_audio(QavraTransportConn* conn, uint8_t stream_id) {
  return control({"unsubscribe_audio", "QaVraUnsubscribeAudio", QaVraUnsubscribeAudio, Retry::kNo}, conn, stream_id);
}
