#pragma once

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/owned.h"

namespace qavra::cloud {

/// Runs the TLS handshakes of new connections, so that no host can hold up those of the others.
///
/// GIO does a handshake on one of ten threads, which blocks for as long as the client takes. So none is begun before
/// the client has sent something, and each host gets only a few of the threads.
class HandshakeQueue {
 public:
  struct Client {
    std::string host;
    rtc::GObjectPtr<GIOStream> tls;
    /// Not called when the handshake fails.
    std::function<void(GIOStream* tls)> on_secured;
  };

  /// `socket` is the one under `client.tls`. Shutting it down ends the wait.
  void add(GSocket* socket, Client client);

 private:
  struct Ticket {
    HandshakeQueue* queue;
    Client client;
  };

  struct Host {
    int running = 0;
    std::deque<std::unique_ptr<Ticket>> waiting;
  };

  static gboolean on_readable(GSocket*, GIOCondition, void* ticket);
  static void on_finished(GObject* tls, GAsyncResult* result, void* ticket);
  void advance(const std::string& name);

  std::map<std::string, Host> hosts_;
};

}  // namespace qavra::cloud
