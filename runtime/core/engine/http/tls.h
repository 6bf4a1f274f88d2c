#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <span>
#include <string>
#include <string_view>

#include "engine/platform.h"

namespace qavra::engine {

/// A TLS client on a non-blocking socket that it does not own. The server must prove `host` with a
/// certificate that chains to the system's roots or to those in `QAVRA_CA_FILE`.
/// Failures are HttpError codes.
class TlsSession {
 public:
  TlsSession(int socket, std::string host);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  int set_up();
  /// Gives up when the server is silent for `step_ms`, or when the budget is spent.
  int handshake(int step_ms, const Budget& budget);

  /// Returns the number of bytes read, or 0 once the server has closed.
  int read(std::span<char> buffer, const Budget& budget);
  /// Returns the number of bytes written, which is 0 when the socket is full.
  int write(std::string_view data);

 private:
  /// Waits for what an mbedTLS retry request asks for. Results as SA_pollfd.
  int wait_for(int request, int ms) const;

  int socket_;
  std::string host_;
  std::string extra_roots_;  ///< QAVRA_CA_FILE, or empty.
  bool roots_unreadable_ = false;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context random_;
  mbedtls_ssl_config config_;
  mbedtls_ssl_context ssl_;
};

}  // namespace qavra::engine
