#pragma once

#include <gio/gio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/owned.h"

namespace qavra::cloud {

/// The server's side of TLS, on the default main context.
///
/// GIO's TLS does a handshake on a thread that blocks for as long as the client takes, so a few clients that send their
/// hello slowly would hold up the others. Here the handshake, and every read and write after it, goes on only as the
/// socket becomes ready: no thread ever waits on a peer, and each client's handshake begins as it is accepted.
class TlsServer {
 public:
  /// Throws a std::runtime_error that says what it could not load.
  TlsServer(const std::filesystem::path& certificate, const std::filesystem::path& key);

  /// Runs the handshake on `connection`, then calls `on_secured` with the stream that reads and writes through TLS.
  /// Not called when the handshake fails; shutting the socket down makes it fail.
  void accept(GSocketConnection* connection, std::function<void(GIOStream* secured)> on_secured) const;

  /// The plain bytes written so far to a stream that `accept` made.
  static std::uint64_t bytes_written(GIOStream* secured);
  /// Shuts the socket beneath down, so that all that waits on it fails.
  static void end(GIOStream* secured);

 private:
  rtc::Owned<SSL_CTX, SSL_CTX_free> context_;
};

}  // namespace qavra::cloud
