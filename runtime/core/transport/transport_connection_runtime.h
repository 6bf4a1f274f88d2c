#pragma once

#include <qavra/transport.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "foundation/callback_lock.h"
#include "foundation/in_flight.h"
#include "foundation/lifecycle.h"
#include "transport/video_bootstrap.h"

struct QavraTransportConn {};

namespace qavra::transport {

using EngineHandle = engine::_qavra_conn*;

/// What the "connected" test mode records in place of sending.
struct TestRecords {
  QavraError audio_status = QAVRA_ERROR_OK;
  QavraError video_status = QAVRA_ERROR_TRANSPORT_INVALID_HANDLE;
  std::vector<QavraTransportFrameHeader> audio_headers;
  std::vector<QavraTransportFrameHeader> video_headers;
};

enum class Retry { kNo, kYes };

/// A key-frame, subscribe or unsubscribe request.
struct ControlRequest {
  const char* name;
  const char* engine_name;
  int (*send)(EngineHandle, uint8_t stream_id);
  Retry retry;
};

/// A request from inside a callback that waits for a thread of its own to make it (send.cpp).
struct QueuedRequest {
  ControlRequest request;
  uint8_t stream_id;
  int next_attempt;
};

/// The object behind a QavraTransportConn. The handle, the registry, a pending connect and every running call each
/// hold a reference, and the last of them frees it.
struct TransportConnectionRuntime : QavraTransportConn, std::enable_shared_from_this<TransportConnectionRuntime> {
  /// Calls `call(callbacks, user_data)` with the callbacks as they are once it is this thread's turn.
  template <typename Call>
  auto dispatch(Call call) {
    const std::lock_guard turn(dispatch_mutex);
    std::unique_lock lock(state_mutex);
    const QavraTransportConnCallbacks slots = callbacks;
    void* const user_data = callbacks_user_data;
    lock.unlock();
    return call(slots, user_data);
  }

  /// Reports a state that has already been stored.
  void notify_connection_state(QavraTransportConnState new_state, QavraError new_error);

  void set_callbacks(const QavraTransportConnCallbacks& slots, void* user_data);

  // These expect state_mutex to be held.
  void mark_disconnected_locked(QavraError reason);
  void begin_disconnect_locked(bool local);
  void finish_disconnect_locked();

  Lifecycle lifecycle;
  CallbackLock dispatch_mutex;  ///< Held around every callback. Taken before state_mutex.
  InFlight in_flight;           ///< Engine reports and cleanup threads.

  // Written before the first attempt, and constant from then on.
  std::string remote_id;
  std::string token;
  bool cached_first = false;

  std::mutex state_mutex;                 ///< Guards every field below.
  std::condition_variable disconnect_cv;  ///< Signals backend_disconnected.
  QavraTransportConnCallbacks callbacks{};
  void* callbacks_user_data = nullptr;
  void* app_user_data = nullptr;
  QavraTransportConnState state = QAVRA_TRANSPORT_CONN_STATE_INITIAL;
  QavraError error = QAVRA_ERROR_OK;
  EngineHandle engine_handle = nullptr;
  std::size_t send_buffer_used = 0;
  bool connect_callback_delivered = false;  ///< The completion of the current attempt has run.
  bool connect_callback_pending = false;    ///< The engine still owes a completion.
  bool explicit_fallback_used = false;
  bool destroy_deferred = false;  ///< Destroyed while that completion was owed.
  bool disconnect_in_flight = false;
  bool local_close = false;  ///< That disconnect was asked for here.
  bool backend_disconnected = false;
  bool fake_connected = false;
  VideoBootstrap video_bootstrap;
  TestRecords test_records;
  std::deque<QueuedRequest> queued_requests;  ///< In the order made; the first is being tried.
  bool request_worker_running = false;
};

using Connection = TransportConnectionRuntime;
using ConnectionRef = std::shared_ptr<Connection>;

/// A new connection, alive until destroy_connection. Null if there is no memory for it.
ConnectionRef create_connection();

/// A reference for the length of a call; null for a null handle.
ConnectionRef from_handle(QavraTransportConn* handle);

}  // namespace qavra::transport
