/*
 * Turns the library's callbacks into calls that block. Each object passes itself as user data; its
 * callbacks change the state under the mutex and notify, and accept() or connect() waits for that
 * change. Roles create the Library before any of these, so that it is destroyed last.
 */
#include "harness/link.h"

#include <cstdlib>

#include "harness/role.h"
#include "support/cloud_fixture.h"

namespace qavra::bench {

using test::CloudFixture;

Library::Library() {
  const QavraInitOptions options{"bench", std::getenv(kEndpointVariable), std::getenv(kLogRootVariable)};
  check(qavra_init(&options), "start the library");
}

Listener::Listener() {
  const auto on_connected = [](QavraConnService*, QavraConn* accepted, void* user_data) {
    auto& self = *static_cast<Listener*>(user_data);
    const std::lock_guard lock(self.mutex_);
    // The queue owns the connection from here on, and keeps callers that arrive before accept() is
    // called.
    self.callers_.emplace_back(accepted, qavra_conn_destroy);
    self.called_.notify_one();
  };
  const std::string secret = CloudFixture::secret();
  const QavraConnServiceOptions options{CloudFixture::kDevice, secret.c_str()};
  const QavraConnServiceObserver observer{.on_connected = on_connected};
  check(qavra_conn_service_start(&options, &observer, this, &service_), "listen");
  // Reported only once the service runs, because the first process starts the caller on reading
  // this.
  report("listening");
}

Handle<QavraConn> Listener::accept() {
  std::unique_lock lock(mutex_);
  called_.wait(lock, [this] { return !callers_.empty(); });
  Handle<QavraConn> caller = std::move(callers_.front());
  callers_.pop_front();
  return caller;
}

Link::Link(Handlers handlers)
    : Link(make(std::bind_front(qavra_conn_create, nullptr), qavra_conn_destroy, "make a connection"),
           std::move(handlers)) {}

// The callbacks hold this address, so a Link must stay where it was built. conn_ is declared last
// and thus destroyed first, while the mutex and handlers still exist.
Link::Link(Handle<QavraConn> accepted, Handlers handlers) : handlers_(std::move(handlers)), conn_(std::move(accepted)) {
  const auto on_state_changed = [](QavraConn*, QavraConnState state, QavraError, void* user_data) {
    auto& self = *static_cast<Link*>(user_data);
    const std::lock_guard lock(self.mutex_);
    self.state_ = state;
    self.changed_.notify_one();
  };
  const auto on_command = [](QavraConn* conn, uint32_t, QavraOwnedBytes* payload, void* self) {
    // The payload is released right after the handler returns, so a handler must copy what it
    // keeps. Calling an empty std::function throws, so set the handler wherever commands are
    // expected.
    static_cast<Link*>(self)->handlers_.on_command(conn, *payload);
    qavra_owned_bytes_release(payload);
  };
  const auto on_stream_message = [](QavraConn* conn, uint8_t, uint32_t, QavraOwnedBytes* payload, void* self) {
    static_cast<Link*>(self)->handlers_.on_stream_message(conn, *payload);
    qavra_owned_bytes_release(payload);
  };
  const QavraConnCallbacks callbacks{on_state_changed, on_command, on_stream_message};
  check(qavra_conn_set_callbacks(*this, &callbacks, this), "set the callbacks");
}

void Link::connect() {
  const QavraConnConnectOptions options{CloudFixture::kDevice, CloudFixture::kToken};
  check(qavra_conn_connect(*this, &options), "connect");
  std::unique_lock lock(mutex_);
  // This relies on the order of the enum: any state from CONNECTED onwards ends the wait, and the
  // next line sorts out the failures.
  changed_.wait(lock, [this] { return state_ >= QAVRA_CONN_STATE_CONNECTED; });
  if (state_ != QAVRA_CONN_STATE_CONNECTED) throw std::runtime_error("the call did not come about");
}

}  // namespace qavra::bench
