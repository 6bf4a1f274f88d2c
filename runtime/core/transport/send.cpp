/*
 * Sends commands, control requests, audio, video and messages of a connection through the engine.
 * Each path takes the handle under state_mutex and maps the engine's result to a QavraError. A
 * control request may be repeated: normally the calling thread sleeps between attempts, but inside
 * a callback the request goes to a queue that a detached worker empties. The mutex also guards
 * that queue, the worker flag, the video bootstrap and the test records.
 */
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "foundation/callback_lock.h"
#include "foundation/thread.h"
#include "transport/adapter.h"
#include "transport/engine_status.h"
#include "transport/logs.h"

namespace qavra::transport {
namespace {

using namespace engine;

constexpr int kControlAttempts = 40;
// With 40 attempts there are 39 pauses of 50 ms, so a request is given up after about 1.95 seconds
// plus the time spent in the engine.
constexpr std::chrono::milliseconds kControlRetryDelay{50};

/// The handle to send through, or why there is none. The engine refuses a handle that has been closed since.
struct Route {
  QavraError status;
  EngineHandle handle;
};

// The caller holds state_mutex. State is tested before the handle, so a handle left on a
// connection that is not connected is not used.
Route route_locked(const Connection& connection) {
  if (connection.state != QAVRA_TRANSPORT_CONN_STATE_CONNECTED) return {QAVRA_ERROR_NOT_CONNECTED, nullptr};
  if (!connection.engine_handle) return {QAVRA_ERROR_TRANSPORT_INVALID_HANDLE, nullptr};
  return {QAVRA_ERROR_OK, connection.engine_handle};
}

// Locks for the lookup alone, so the engine call that follows does not hold up other users of the
// connection.
Route route(Connection& connection) {
  const std::lock_guard lock(connection.state_mutex);
  return route_locked(connection);
}

// For a connection marked fake_connected, audio and video headers are recorded instead of sent.
// The caller holds state_mutex.
bool records_sends_locked(const Connection& connection) {
  return connection.fake_connected && connection.state == QAVRA_TRANSPORT_CONN_STATE_CONNECTED;
}

QAVRAFRAMEINFO engine_info(const QavraTransportFrameHeader& header) {
  return {header.stream_id, header.media_type, header.flags, 0, header.timestamp, header.length};
}

QavraError send_video(EngineHandle handle, const QavraTransportVideoFrame& frame) {
  const QAVRAFRAMEINFO info = engine_info(frame.header);
  return map_send_result(QaVraSendVideoStream(handle, &info, frame.payload));
}

/// The result of one attempt, or nothing if the request is to be tried again.
std::optional<QavraError> try_once(Connection& connection, const ControlRequest& request, uint8_t stream_id,
                                   int attempt) {
  // The route is looked up again for each attempt, so a disconnect during the pauses ends the
  // retries.
  const auto [unroutable, handle] = route(connection);
  // A missing route is final. That includes INVALID_HANDLE from route, although the same error
  // from the engine may be retried below.
  if (unroutable) {
    kLog.error("[pemo_%s] failed reason=not_connected status=%d", request.name, unroutable);
    return unroutable;
  }
  const QavraError status = map_send_result(request.send(handle, stream_id));
  if (!status) {
    if (attempt > 1) {
      kLog.info("[pemo_%s] recovered_after_retry runtime=%p stream_id=%u attempt=%d", request.name, &connection,
                stream_id, attempt);
    }
    kLog.info("[pemo_%s] done runtime=%p conn=%p stream_id=%u", request.name, &connection, handle, stream_id);
    return QAVRA_ERROR_OK;
  }
  // The comparison with kControlAttempts is what ends the callers' open loops, so attempts must be
  // numbered from 1 and rise by one.
  if (request.retry == Retry::kNo || !is_retryable(status) || attempt == kControlAttempts) {
    kLog.error("[pemo_%s] failed reason=%s status=%d", request.name, request.engine_name, status);
    return status;
  }
  kLog.warn("[pemo_%s] retry_pending runtime=%p stream_id=%u attempt=%d status=%d", request.name, &connection,
            stream_id, attempt, status);
  return std::nullopt;
}

/// Makes the queued requests one after the other, with their remaining attempts, until none is left.
void carry_out_queued_requests(Connection& connection) {
  const auto pin = connection.in_flight.enter();  // A destroy waits for the attempt under way.
  std::unique_lock lock(connection.state_mutex);
  // Without a pin nothing more is sent, and the requests still waiting are dropped below.
  while (pin && !connection.queued_requests.empty()) {
    // The request is copied and stays at the front while it is tried without the lock. The queue
    // is thus not empty, and new requests from callbacks line up behind it instead of overtaking
    // it.
    const QueuedRequest next = connection.queued_requests.front();
    lock.unlock();
    for (int attempt = next.next_attempt;; ++attempt) {
      // A request that was already tried once starts at attempt 2 and so pauses first; one that
      // has only waited in line starts at 1 and goes out at once.
      if (attempt > 1) std::this_thread::sleep_for(kControlRetryDelay);
      if (try_once(connection, next.request, next.stream_id, attempt)) break;
    }
    lock.lock();
    connection.queued_requests.pop_front();
  }
  connection.queued_requests.clear();
  // Cleared under the same lock that found the queue empty. A request queued later therefore sees
  // no worker and starts one, and none is left behind unserved.
  connection.request_worker_running = false;
}

// Inside a callback this thread may be the one that has to open the channels, or hold up the one that does, so it
// does not wait for them. Requests that wait in line keep their order.
QavraError send_without_waiting(Connection& connection, const ControlRequest& request, uint8_t stream_id) {
  std::unique_lock lock(connection.state_mutex);
  int next_attempt = 1;
  // Only with an empty queue may the request be tried right away. If that attempt asks for a
  // retry, it is queued with next_attempt 2; behind other requests it is queued untried, with 1.
  if (connection.queued_requests.empty()) {
    lock.unlock();
    if (const auto result = try_once(connection, request, stream_id, next_attempt++)) return *result;
    lock.lock();
  }
  connection.queued_requests.push_back({request, stream_id, next_attempt});
  kLog.info("[pemo_%s] queued runtime=%p stream_id=%u waiting=%zu", request.name, &connection, stream_id,
            connection.queued_requests.size());
  // A worker that is already running will reach this request. The success returned here means
  // queued, not sent; the final result appears only in the log.
  if (std::exchange(connection.request_worker_running, true)) return QAVRA_ERROR_OK;
  lock.unlock();
  try {
    // The thread is detached, so its shared reference is what keeps the connection alive until the
    // queue is done.
    start_thread("qavra-trp-retry", [owner = connection.shared_from_this()] {
      carry_out_queued_requests(*owner);
    }).detach();
  } catch (const std::exception&) {
    lock.lock();
    connection.queued_requests.clear();
    // Reset so that a later request can try to start a worker again.
    connection.request_worker_running = false;
    kLog.error("[pemo_%s] failed reason=no_thread runtime=%p stream_id=%u", request.name, &connection, stream_id);
    return QAVRA_ERROR_TRANSPORT_RESOURCE_EXHAUSTED;
  }
  return QAVRA_ERROR_OK;
}

}  // namespace

QavraError send_command(Connection& connection, const QavraTransportCommand& command) {
  kLog.info("[pemo_send_command] start runtime=%p command=0x%08X len=%zu", &connection, command.command,
            command.length);
  const auto [status, handle] = route(connection);
  if (status) {
    kLog.error("[pemo_send_command] failed reason=not_connected status=%d", status);
    return status;
  }
  // The length is narrowed to 32 bits here; qavra_transport_send_command refuses anything larger
  // beforehand.
  const int rc = QaVraSendCommand(handle, command.command, command.data, static_cast<uint32_t>(command.length));
  // Zero is a success as well, just without a byte count to log.
  if (rc < 0) {
    kLog.error("[pemo_send_command] failed reason=QaVraSendCommand rc=%d", rc);
    return map_send_result(rc);
  }
  if (rc > 0) kLog.info("[pemo_send_command] backend_accepted runtime=%p conn=%p bytes=%d", &connection, handle, rc);
  kLog.info("[pemo_send_command] done runtime=%p conn=%p", &connection, handle);
  return QAVRA_ERROR_OK;
}

QavraError send_control_request(Connection& connection, const ControlRequest& request, uint8_t stream_id) {
  kLog.info("[pemo_%s] start runtime=%p stream_id=%u", request.name, &connection, stream_id);
  // Inside a callback, QAVRA_ERROR_OK may mean that the request was only queued. Elsewhere the
  // call blocks until there is a final result.
  if (inside_callback()) return send_without_waiting(connection, request, stream_id);
  for (int attempt = 1;; ++attempt) {
    if (const auto result = try_once(connection, request, stream_id, attempt)) return *result;
    std::this_thread::sleep_for(kControlRetryDelay);
  }
}

QavraError send_audio_frame(Connection& connection, const QavraTransportAudioFrame& frame) {
  std::unique_lock lock(connection.state_mutex);
  if (records_sends_locked(connection)) {
    connection.test_records.audio_headers.push_back(frame.header);
    // Returns the status stored in the test records, so a recorded send can also be made to fail.
    return connection.test_records.audio_status;
  }
  const auto [status, handle] = route_locked(connection);
  // The engine is called without the lock, so a slow audio send does not block other users of the
  // connection's state.
  lock.unlock();
  if (status) return status;

  const QAVRAFRAMEINFO info = engine_info(frame.header);
  return map_send_result(QaVraSendAudioStream(handle, &info, frame.payload));
}

QavraError send_video_frame(Connection& connection, const QavraTransportVideoFrame& frame) {
  std::unique_lock lock(connection.state_mutex);
  VideoBootstrap& bootstrap = connection.video_bootstrap;
  if (records_sends_locked(connection)) {
    const auto record = [&](const QavraTransportVideoFrame& sent) {
      connection.test_records.video_headers.push_back(sent.header);
      return connection.test_records.video_status;
    };
    // Recorded frames pass through the bootstrap too, so its effect shows in the recorded headers.
    return bootstrap.bootstrap_required() ? bootstrap.send(frame, record, &connection) : record(frame);
  }

  const Route to = route_locked(connection);
  if (to.status) return to.status;
  if (bootstrap.bootstrap_required()) {
    // Unlike an ordinary frame, this one is sent with state_mutex held: the bootstrap is guarded
    // by it, and other video sends have to wait until it is done. The callback uses the handle
    // found above, because calling route would lock the mutex a second time.
    return bootstrap.send(
        frame, [&](const QavraTransportVideoFrame& sent) { return send_video(to.handle, sent); }, &connection);
  }
  lock.unlock();
  return send_video(to.handle, frame);
}

QavraError send_stream_message(Connection& connection, const QavraTransportStreamMessage& message) {
  const auto [status, handle] = route(connection);
  if (status) return status;
  kLog.info("[pemo_send_stream_message] media_map transport=%u pemo=%u stream=%u len=%u", message.type, kMediaMessage,
            message.stream_id, message.length);
  // Messages go out with the engine's own media type, whereas audio and video keep the type from
  // their header.
  const QAVRAFRAMEINFO info{message.stream_id, kMediaMessage, message.flags, 0, message.timestamp, message.length};
  return map_send_result(QaVraSendMessageStream(handle, &info, message.payload));
}

}  // namespace qavra::transport
