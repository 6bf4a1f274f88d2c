#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <string>

#include "common/owned.h"

namespace qavra::rtc {

/// Opens a WebSocket: TCP, verified TLS and the HTTP upgrade. Loop thread only.
///
/// A SoupSession could do this, but it lets GIO parse all of the system's root certificates for every connection,
/// which holds up the loop, and with it every running call, for tens of milliseconds.
class Upgrade {
 public:
  struct Target {
    std::string url;
    std::string bearer_token;
    /// PEM roots trusted besides the system's; may be empty.
    std::string ca_file;
  };

  using Connection = GObjectPtr<SoupWebsocketConnection>;
  /// Gets the connection, or the reason why there is none.
  using Done = std::function<void(Connection, const std::string& failure)>;

  /// `target.url` must be a valid URL. `done` is called once, later, even after `cancel`; keep this object until then.
  Upgrade(Target target, Done done);
  Upgrade(const Upgrade&) = delete;
  Upgrade& operator=(const Upgrade&) = delete;

  void cancel() { g_cancellable_cancel(cancellable_.get()); }

 private:
  template <void (Upgrade::*kStep)(GAsyncResult*)>
  static void then(GObject*, GAsyncResult* result, void* self) {
    (static_cast<Upgrade*>(self)->*kStep)(result);
  }

  void start_tls(GAsyncResult* connected);
  void send_request(GAsyncResult* secured);
  void await_response(GAsyncResult* sent);
  void read_byte();
  void take_byte(GAsyncResult* read);
  void check_response();
  void send_ping();
  void finish(GAsyncResult* sent);
  void fail(const std::string& reason);
  void fail(const char* step, GErrorSlot& error);
  std::string format_request() const;

  const Target target_;
  const Done done_;
  const Owned<GUri, g_uri_unref> uri_;
  const std::string key_;
  const GObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
  const GObjectPtr<GSocketClient> client_{g_socket_client_new()};
  const GObjectPtr<GSocketConnectable> server_;
  GObjectPtr<GIOStream> stream_;
  std::string request_;
  std::string response_;
  char byte_ = 0;
};

}  // namespace qavra::rtc
