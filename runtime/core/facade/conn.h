#pragma once

#include <qavra/connection.h>
#include <qavra/transport.h>

#include <array>
#include <bitset>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "facade/media/conn_bindings.h"
#include "facade/media/wire_time.h"
#include "foundation/callback_lock.h"
#include "foundation/lifecycle.h"

namespace qavra::facade {

using ConnRef = std::shared_ptr<QavraConn>;
using TransportRef = std::shared_ptr<QavraTransportConn>;

/// The stream ids on which frames are sent at present.
using SendGate = std::bitset<256>;

struct PeerAddress {
  std::string remote_id;
  std::string token;

  bool operator==(const PeerAddress&) const = default;
};

}  // namespace qavra::facade

/// The application's connection. It outlives the transport connections that it makes one after another. The runtime's
/// table and every running call hold a reference, and the last of them frees it.
struct QavraConn {
  qavra::facade::SendGate& send_gate(qavra::facade::Medium medium) { return send_gates[static_cast<int>(medium)]; }

  qavra::Lifecycle lifecycle;
  qavra::CallbackLock observer_mutex;  ///< Held around every callback but the tap. Taken before state_mutex.
  std::uint64_t id = 0;                ///< Constant once the connection is live.

  std::mutex state_mutex;  ///< Guards every field below. Never held while calling out.
  qavra::facade::TransportRef transport;
  QavraConnCallbacks callbacks{};
  void* user_data = nullptr;
  QavraConnReceivedMediaFrameCallback frame_tap = nullptr;
  void* tap_user_data = nullptr;
  QavraConnState state = QAVRA_CONN_STATE_IDLE;
  QavraError last_error = QAVRA_ERROR_OK;
  bool terminal = false;  ///< The last change of state ended the connection.
  bool destroyed = false;
  bool service_owned = false;
  std::uint64_t transport_generation = 0;  ///< Counts the times that `transport` has changed.
  std::uint64_t connect_generation = 0;    ///< The transport generation of the current attempt.
  std::uint64_t connect_attempts = 0;
  std::optional<std::uint64_t> diagnosed_generation;
  QavraConnMetricsSnapshot metrics{};
  qavra::facade::PeerAddress cached;   ///< Of the last attempt that connected.
  qavra::facade::PeerAddress pending;  ///< Of the current attempt.
  qavra::facade::ConnBindings bindings;
  std::array<qavra::facade::SendGate, 2> send_gates;
  qavra::facade::WireTimeReader received_times;  ///< Of the transport generation that it was last given.
};

namespace qavra::facade {

/// Makes a connection and enters it in the runtime. Errors: NOT_INITIALIZED, RESOURCE_EXHAUSTED.
QavraError create_conn(ConnRef& out);
void remove_live_conn(const QavraConn& conn);

/// Null once the connection's destroy has finished.
ConnRef find_live_conn(const void* handle);

/// A connection with its state mutex held. It is false if the connection has been destroyed.
class LockedConn {
 public:
  explicit LockedConn(ConnRef conn);
  explicit LockedConn(const void* handle) : LockedConn(find_live_conn(handle)) {}

  explicit operator bool() const { return alive_; }
  QavraConn* operator->() const { return conn_.get(); }
  QavraConn& operator*() const { return *conn_; }

  /// Releases the mutex, and gives the connection.
  const ConnRef& unlock();

 private:
  ConnRef conn_;
  std::unique_lock<std::mutex> lock_;
  bool alive_ = false;
};

/// Ends the current attempt or connection. The state mutex is held.
void mark_conn_ended_locked(QavraConn& conn, QavraError error);

// The application's callbacks. No facade mutex may be held.
void notify_conn_state_replay(QavraConn& conn);
void notify_conn_state_changed(QavraConn& conn, QavraConnState state, QavraError error);
void notify_conn_command(QavraConn& conn, const QavraConnCommand& command);
void notify_conn_stream_message(QavraConn& conn, uint8_t stream_id, const QavraStreamMessage& message);
void notify_conn_received_media_frame(QavraConn& conn, const QavraConnReceivedMediaFrame& frame);

}  // namespace qavra::facade
