/*
 * Opens, uses and closes the IPv4 connections under the HTTP client. TcpConnect looks a host up,
 * tries its addresses in turn and returns a non-blocking socket, which must be stored in an
 * HttpConn before MbedTlsConnInit can put TLS on it. From then on reads and writes go through the
 * TLS session if there is one, and straight to the socket otherwise, with each wait bounded by the
 * caller's budget. Beside the error codes, a per-thread text keeps the reason for a failed
 * connection.
 */
#include "engine/http/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/http/tls.h"
#include "engine/logger.h"
#include "foundation/resolver.h"

namespace qavra::engine {
namespace {

constexpr size_t kMaxAddresses = 6;
constexpr int kSlowLookupMs = 200;
constexpr int kSlowConnectMs = 250;
constexpr int kHandshakeStepMs = 6000;

// One per thread, so that connections opened in parallel do not overwrite each other's reason. The
// TLS handshake writes to it too, through note_connect_failure.
thread_local std::string t_connect_failure;

// Takes only results of 0 or less: 0 means that the time ran out, a negative one that the wait
// itself failed.
int wait_failure(int wait_result) { return wait_result == 0 ? kHttpTimeout : kHttpIoError; }

/// Fills `addresses` and returns 0, kHttpUnresolved, or kHttpTimeout when the budget ran out first.
/// An address written out is answered at once by the resolver, without a look-up.
int normal_resolver(const std::string& host, const Budget& budget, std::vector<in_addr>& addresses) {
  const int budget_ms = budget.remaining_ms();
  // kUnlimited is a marker and not a duration, so it must not be added to the current time.
  const auto deadline = budget_ms == Budget::kUnlimited
                            ? std::chrono::steady_clock::time_point::max()
                            : std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  const Resolution found = resolve_host(host, AF_INET, deadline);
  if (found.timed_out) {
    log_error("%s getaddrinfo: no answer within %d ms\n", __func__, budget_ms);
    note_connect_failure("no name server answered for " + host + " within " + std::to_string(budget_ms) + " ms");
    return kHttpTimeout;
  }
  if (found.error) {
    log_error("%s getaddrinfo: %d\n", __func__, found.error);
    note_connect_failure(host + ": " + gai_strerror(found.error));
    return kHttpUnresolved;
  }
  for (const ResolvedAddress& address : found.addresses) {
    if (addresses.size() == kMaxAddresses) break;
    // The cast relies on the look-up having asked for AF_INET alone.
    addresses.push_back(reinterpret_cast<const sockaddr_in&>(address.address).sin_addr);
  }
  // A look-up that succeeds without an address counts as unresolved, so a result of 0 promises at
  // least one address.
  return addresses.empty() ? kHttpUnresolved : 0;
}

/// The handshake and the request are written in several pieces. Each would wait for the server's delayed
/// acknowledgement of the one before.
void send_without_delay(int socket) {
  constexpr int kOn = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof kOn);
}

/// Leaves the socket non-blocking: from here on, every wait is a poll under the budget.
int timed_connect(int socket, in_addr address, uint16_t port, const Budget& budget) {
  // This has to come before connect, which would otherwise block for as long as the kernel likes,
  // whatever the budget.
  SA_SocketSetNBlk(socket, 1);
  send_without_delay(socket);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr = address;
  int error = connect(socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 ? 0 : errno;
  // The usual answer on a non-blocking socket. It turns writable when the attempt ends, well or
  // badly, and SO_ERROR then tells which. If the wait itself fails, `error` is still EINPROGRESS
  // and ends up as kHttpConnectFailed.
  if (error == EINPROGRESS) {
    const int ready = SA_wait_timed_w(socket, budget.remaining_ms());
    if (ready == 0) return kHttpTimeout;
    socklen_t size = sizeof error;
    if (ready > 0) getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
  }
  if (error == 0) return 0;
  return error == ECONNREFUSED ? kHttpRefused : kHttpConnectFailed;
}

/// Returns the number of bytes sent, which is 0 when the socket is full.
int send_some(int socket, std::string_view data) {
  const ssize_t sent = send(socket, data.data(), data.size(), MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  // Neither is a failure: on 0, TcpConnWaitWriteN waits again and offers the same bytes.
  if (errno == EAGAIN || errno == EINTR) return 0;
  log_error("%s SA_Send failed:%d\n", "TcpConnWaitWriteN", errno);
  return kHttpSendFailed;
}

}  // namespace

HttpConn::HttpConn() = default;

HttpConn::~HttpConn() { TcpConnClose(*this); }

int TcpConnect(const std::string& host, uint16_t port, const Budget& budget) {
  // Cleared first, so that a reason left by an earlier connection is not taken for this one's.
  t_connect_failure.clear();
  // Serves as a stopwatch only. If the look-up ends at 300 ms and the connection stands at 500 ms,
  // the look-up took 300 and is reported as slow, while connecting took 200 and is not.
  const Budget clock(Budget::kUnlimited);
  std::vector<in_addr> addresses;
  const int lookup = normal_resolver(host, budget, addresses);
  const int lookup_ms = clock.elapsed_ms();
  if (lookup_ms > kSlowLookupMs) {
    Logf(kLogWarning, stderr, qaVRALogTag, "%s Resolve %s took %d ms\n", __func__, host.c_str(), lookup_ms);
  }
  if (lookup) return lookup;
  const int socket = connect_to_any(host, addresses, port, budget);
  const int connect_ms = clock.elapsed_ms() - lookup_ms;
  if (socket >= 0 && connect_ms > kSlowConnectMs) {
    Logf(kLogWarning, stderr, qaVRALogTag, "%s connecting to %s tooks %d ms\n", __func__, host.c_str(), connect_ms);
  }
  return socket;
}

int connect_to_any(const std::string& host, std::span<const in_addr> addresses, uint16_t port, const Budget& budget) {
  // This is the result for an empty list.
  int error = kHttpUnresolved;
  for (const in_addr& address : addresses) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return kHttpNoSocket;
    // All attempts draw on the same budget, so an address that never answers can use up the time
    // of those after it.
    error = timed_connect(socket, address, port, budget);
    if (error == 0) return socket;

    close(socket);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    log_error("%s Connect to %s(%s): %d, EINPROGRESS=%d\n", "TcpConnect", host.c_str(), dotted, error, EINPROGRESS);
  }
  // Only the last attempt counts: if one address refuses and the next times out, the result is
  // kHttpTimeout and no reason is noted.
  if (error == kHttpRefused) {
    note_connect_failure("nothing listens at " + host + " port " + std::to_string(port) +
                         "; check the endpoint, and that the server is running");
  }
  return error;
}

int MbedTlsConnInit(HttpConn& conn, const std::string& host, const Budget& budget) {
  auto tls = std::make_unique<TlsSession>(conn.socket, host);
  if (const int error = tls->set_up()) return error;
  if (const int error = tls->handshake(kHandshakeStepMs, budget)) return error;
  // The connection gets the session only after a complete handshake. On a failure the session is
  // destroyed here, while the socket stays open and still belongs to `conn`.
  conn.tls = std::move(tls);
  return 0;
}

int TcpConnWaitRead(HttpConn& conn, std::span<char> buffer, const Budget& budget) {
  if (conn.socket < 0) return kHttpNoSocket;
  // Tested before every read, so that a server which never pauses cannot outlast the budget.
  while (!budget.spent()) {
    // No poll comes first here: the TLS layer may already hold decrypted bytes, and a poll on the
    // socket would then wait for data that has arrived. The session does its own waiting.
    if (conn.tls) return conn.tls->read(buffer, budget);

    const int ready = SA_wait_timed(conn.socket, budget.remaining_ms());
    if (ready <= 0) return wait_failure(ready);
    const ssize_t received = recv(conn.socket, buffer.data(), buffer.size(), 0);
    if (received >= 0) return static_cast<int>(received);
    // After EAGAIN or EINTR the loop goes round, which tests the budget again before the next
    // wait.
    if (const int error = errno; error != EAGAIN && error != EINTR) {
      log_error("%s errno: %d\n", __func__, error);
      return error == ECONNRESET ? kHttpConnectionReset : kHttpIoError;
    }
  }
  return kHttpTimeout;
}

int TcpConnWaitWriteN(HttpConn& conn, std::string_view data, const Budget& budget) {
  if (conn.socket < 0) return kHttpNoSocket;
  for (std::string_view rest = data; !rest.empty();) {
    if (budget.spent()) return kHttpTimeout;
    const int ready = SA_wait_timed_w(conn.socket, budget.remaining_ms());
    if (ready <= 0) return wait_failure(ready);
    const int sent = conn.tls ? conn.tls->write(rest) : send_some(conn.socket, rest);
    if (sent < 0) return sent;
    // If 600 of 1000 bytes went out, the next round offers the last 400. After a result of 0
    // `rest` is unchanged, as mbedTLS demands when a write is repeated.
    rest.remove_prefix(static_cast<size_t>(sent));
  }
  return static_cast<int>(data.size());
}

// The reference is to the calling thread's own string, which its next TcpConnect clears; copy it
// to keep it.
const std::string& last_connect_failure() { return t_connect_failure; }

void note_connect_failure(std::string detail) { t_connect_failure = std::move(detail); }

void TcpConnClose(HttpConn& conn) {
  // The session goes first, because its destructor still sends a closing message through the
  // socket.
  conn.tls.reset();
  // Setting -1 lets the destructor call this again after an explicit close. Otherwise it could
  // close a descriptor whose number has since been given to something else.
  if (conn.socket >= 0) close(std::exchange(conn.socket, -1));
}

}  // namespace qavra::engine
