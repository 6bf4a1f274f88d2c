/// The library and its connections, as a role uses them. Whatever fails throws.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "call/support.h"

namespace qavra::bench {

inline constexpr std::uint8_t kStream = 1;

/// The library, initialised with log files.
class Library {
 public:
  Library();
  Library(const Library&) = delete;
  ~Library() { qavra_uninit(); }
};

/// The accepting service. It reports "listening".
class Listener {
 public:
  Listener();
  Listener(const Listener&) = delete;
  ~Listener() { qavra_conn_service_stop(service_); }

  /// Waits for the next caller.
  Handle<QavraConn> accept();

 private:
  QavraConnService* service_ = nullptr;
  std::mutex mutex_;
  std::condition_variable called_;
  std::deque<Handle<QavraConn>> callers_;  // Guarded by mutex_.
};

/// They run on the network thread.
struct Handlers {
  std::function<void(QavraConn*, const QavraOwnedBytes&)> on_command;
  std::function<void(QavraConn*, const QavraOwnedBytes&)> on_stream_message;
};

/// A connection, which stands for its handle in calls.
class Link {
 public:
  /// One that is yet to connect.
  explicit Link(Handlers handlers = {});
  explicit Link(Handle<QavraConn> accepted, Handlers handlers = {});

  /// Calls the listener, and returns once connected.
  void connect();

  operator QavraConn*() const { return conn_.get(); }

 private:
  const Handlers handlers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  QavraConnState state_ = QAVRA_CONN_STATE_IDLE;  // Guarded by mutex_.
  Handle<QavraConn> conn_;
};

}  // namespace qavra::bench
