/*
 * Reads and writes one socket, plain or TLS, in non-blocking mode, and turns each pause into a
 * poll() that ends at the per-wait time-out or the overall deadline. Incoming bytes pass from
 * receive() through account(), which counts them and looks for the end of the head, into a buffer
 * from which read() serves its caller. The first reason for giving up goes into a Refusal owned by
 * the stream's creator, so it can still be read once the stream is gone. Handshakes are bounded
 * separately, by a callback on the SSL_CTX that shuts the socket down.
 */
#include "services/http/bounded_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace qavra::foundation::http {
namespace {

using namespace std::chrono;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// For a family other than IPv4 and IPv6, `ip` becomes empty and `port` keeps its old value.
void describe(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

int deadline_index() {
  // Each call of SSL_CTX_get_ex_new_index() hands out a new slot, so the static makes the setter
  // and the callback share one.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

/// OpenSSL calls this each time the handshake returns for more bytes, and so also between the bytes of a trickle.
void end_a_late_handshake(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_EXIT)) return;
  const auto* deadline = static_cast<const Deadline*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), deadline_index()));
  // The socket is the one this thread is in the middle of: the next wait sees it closed, and the handshake fails.
  if (deadline && steady_clock::now() >= *deadline) shutdown(SSL_get_fd(ssl), SHUT_RDWR);
}

}  // namespace

void end_handshakes_at(SSL_CTX* context, const Deadline& deadline) {
  // The context keeps the address, not a copy. The cast only satisfies the void* parameter: the
  // callback reads the deadline and does not change it.
  SSL_CTX_set_ex_data(context, deadline_index(), const_cast<Deadline*>(&deadline));
  SSL_CTX_set_info_callback(context, end_a_late_handshake);
}

BoundedStream::BoundedStream(int socket, SSL* ssl, const Limits& limits, Refusal& refusal)
    : socket_(socket), ssl_(ssl), limits_(limits), refusal_(refusal), original_flags_(fcntl(socket, F_GETFL)) {
  // Blocking, a TLS read would wait for the whole of a record that arrives one byte at a time.
  if (original_flags_ >= 0) fcntl(socket_, F_SETFL, original_flags_ | O_NONBLOCK);
}

BoundedStream::~BoundedStream() {
  // The flags are -1 when F_GETFL failed. The constructor changed nothing then, so there is
  // nothing to restore.
  if (original_flags_ >= 0) fcntl(socket_, F_SETFL, original_flags_);
}

bool BoundedStream::wait(short events, milliseconds timeout) const {
  for (;;) {
    const auto left = duration_cast<milliseconds>(limits_.deadline - steady_clock::now());
    if (left <= 0ms) return false;
    pollfd descriptor{socket_, events, 0};
    // With a time-out of 10 s and 3 s left, poll() gets 3 s and the next round ends at the
    // deadline test. With 25 s left it gets 10 s, and an empty result ends the wait at once. A
    // signal starts the time-out afresh, but never moves the deadline.
    const int ready = poll(&descriptor, 1, static_cast<int>(std::min(timeout, ceil<milliseconds>(left)).count()));
    // An error or a hang-up counts as ready too: the read or write that follows reports it.
    if (ready > 0) return true;
    if (ready == 0 && left > timeout) return false;  // The time-out, not the deadline, ran out.
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool BoundedStream::is_readable() const {
  // Bytes already in the buffer, or decrypted inside OpenSSL, are invisible to poll(), so they
  // have to be looked for first.
  return begin_ < end_ || (ssl_ && SSL_pending(ssl_) > 0) || wait(POLLIN, limits_.read_timeout);
}

bool BoundedStream::is_writable() const { return wait(POLLOUT, limits_.write_timeout); }

ssize_t BoundedStream::refuse(Refusal why) {
  // The first reason stays, so a later failure on the way out cannot hide it.
  if (refusal_ == Refusal::kNone) refusal_ = why;
  return -1;
}

bool BoundedStream::account(const char* data, size_t size) {
  total_bytes_ += size;
  if (total_bytes_ > limits_.max_total_bytes) return false;
  for (size_t i = 0; in_head_ && i < size; ++i) {
    // A mismatch falls back to 1, not 0, when the byte is itself a '\r'. In "\r\r\n\r\n" the count
    // runs 1, 1, 2, 3, 4. It is a member, so an end split between two receives is still found.
    head_end_matched_ = data[i] == kHeadEnd[head_end_matched_] ? head_end_matched_ + 1 : data[i] == '\r';
    in_head_ = head_end_matched_ < kHeadEnd.size();
    // The sum is this byte's position in the whole stream: after 4096 earlier bytes, index 9 of a
    // 1000-byte piece gives 5096 - 1000 + 9 + 1 = 4106.
    if (in_head_ && total_bytes_ - size + i + 1 > limits_.max_head_bytes) return false;
  }
  return true;
}

ssize_t BoundedStream::receive() {
  for (;;) {
    // Tested before each attempt, because a peer that always has data ready would never let the
    // loop reach wait().
    if (steady_clock::now() >= limits_.deadline) return refuse(Refusal::kLate);
    ssize_t received;
    short awaited = POLLIN;
    if (ssl_) {
      received = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
      // As cpp-httplib's own stream: an end without the server's close notification still ends a body read to the end.
      if (received == 0) return 0;
      if (received < 0) {
        const int error = SSL_get_error(ssl_, static_cast<int>(received));
        // TLS may have to send before it can read on, and waiting for input would then stall until
        // the time-out.
        if (error == SSL_ERROR_WANT_WRITE) awaited = POLLOUT;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
      }
    } else {
      received = recv(socket_, buffer_.data(), buffer_.size(), 0);
      if (received == 0) return 0;
      if (received < 0 && errno != EAGAIN && errno != EINTR) return -1;
    }
    if (received > 0) {
      // The body's own limit is the receiver's, which comes first: past these, the reply is no longer HTTP.
      if (!account(buffer_.data(), static_cast<size_t>(received))) return refuse(Refusal::kMalformed);
      // Overwrites the buffer from its start, so this may run only once read() has used up what
      // was there.
      begin_ = 0;
      end_ = static_cast<size_t>(received);
      return received;
    }
    if (!wait(awaited, limits_.read_timeout)) {
      return steady_clock::now() >= limits_.deadline ? refuse(Refusal::kLate) : -1;
    }
  }
}

ssize_t BoundedStream::read(char* data, size_t size) {
  if (begin_ == end_) {
    if (const ssize_t received = receive(); received <= 0) return received;
  }
  // Hands out no more than is buffered, without waiting to fill `size`. After 4096 bytes arrive,
  // reads of 1000 return 1000 four times and then 96.
  const size_t copied = std::min(size, end_ - begin_);
  std::copy_n(buffer_.data() + begin_, copied, data);
  begin_ += copied;
  return static_cast<ssize_t>(copied);
}

ssize_t BoundedStream::write(const char* data, size_t size) {
  for (;;) {
    if (steady_clock::now() >= limits_.deadline) return refuse(Refusal::kLate);
    ssize_t sent;
    short awaited = POLLOUT;
    if (ssl_) {
      // SSL_write() takes an int, hence the cap. After a WANT error OpenSSL expects the same data
      // and length again, which each round passes.
      sent = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
      if (sent <= 0) {
        const int error = SSL_get_error(ssl_, static_cast<int>(sent));
        if (error == SSL_ERROR_WANT_READ) awaited = POLLIN;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
      }
    } else {
      sent = send(socket_, data, size, MSG_NOSIGNAL);
      if (sent < 0 && errno != EAGAIN && errno != EINTR) return -1;
    }
    // This may be less than `size`; the caller has to send the rest.
    if (sent > 0) return sent;
    if (!wait(awaited, limits_.write_timeout)) {
      return steady_clock::now() >= limits_.deadline ? refuse(Refusal::kLate) : -1;
    }
  }
}

void BoundedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0) describe(address, ip, port);
}

void BoundedStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0) describe(address, ip, port);
}

}  // namespace qavra::foundation::http
