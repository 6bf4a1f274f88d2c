#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/platform.h"

/// The byte stream under the HTTP client: IPv4 TCP, with or without TLS. Every call blocks, and
/// fails with an HttpError.
namespace qavra::engine {

class TlsSession;

/// One connection, used by one thread at a time. It starts closed and closes itself.
struct HttpConn {
  HttpConn();
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  int socket = -1;
  std::unique_ptr<TlsSession> tls;
  std::string host;
  uint16_t port = 0;
};

/// Resolves `host` and connects to it, both within the budget. Returns the socket.
int TcpConnect(const std::string& host, uint16_t port, const Budget& budget);

/// Connects to the first of `addresses` that answers. Returns the socket, or the last failure.
int connect_to_any(const std::string& host, std::span<const in_addr> addresses, uint16_t port, const Budget& budget);

/// Runs the TLS handshake on the connection's socket. Returns 0.
int MbedTlsConnInit(HttpConn& conn, const std::string& host, const Budget& budget);

/// Returns the number of bytes read, or 0 once the peer has closed.
int TcpConnWaitRead(HttpConn& conn, std::span<char> buffer, const Budget& budget);

/// Writes all of `data` and returns its size. Never raises SIGPIPE.
int TcpConnWaitWriteN(HttpConn& conn, std::string_view data, const Budget& budget);

void TcpConnClose(HttpConn& conn);

/// Why the last connection that this thread opened failed, for a person to read, where the HttpError says too little;
/// empty otherwise.
const std::string& last_connect_failure();
void note_connect_failure(std::string detail);

}  // namespace qavra::engine
