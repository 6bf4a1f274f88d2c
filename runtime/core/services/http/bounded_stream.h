/// The socket under cpp-httplib, read and written under one deadline and within the limits of a reply. The library's
/// own time-outs bound each wait, so a server that trickles one byte at a time could hold a request for ever, and it
/// keeps whatever a server sends.
#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>

namespace qavra::foundation::http {

using Deadline = std::chrono::steady_clock::time_point;

/// Why a reply was given up while it was being read.
enum class Refusal {
  kNone,
  kTooLarge,   ///< Its body is larger than it may be.
  kMalformed,  ///< Its head is too large, or it is in a form that the request did not allow.
  kLate,       ///< The deadline passed.
};

/// Ends each TLS handshake of `context` that is still running at `deadline`, which must outlive the context's use.
/// cpp-httplib bounds each of its waits, but not their sum, and a server may send its certificate one byte at a time.
void end_handshakes_at(SSL_CTX* context, const Deadline& deadline);

class BoundedStream final : public httplib::Stream {
 public:
  struct Limits {
    Deadline deadline;
    std::chrono::milliseconds read_timeout;
    std::chrono::milliseconds write_timeout;
    std::size_t max_head_bytes;   ///< Up to the blank line that ends the first head.
    std::size_t max_total_bytes;  ///< All that may be read: head, body and its framing.
  };

  /// `ssl` is null for plain TCP. The socket is non-blocking while the stream exists.
  BoundedStream(int socket, SSL* ssl, const Limits& limits, Refusal& refusal);
  ~BoundedStream() override;
  BoundedStream(const BoundedStream&) = delete;
  BoundedStream& operator=(const BoundedStream&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* data, size_t size) override;
  ssize_t write(const char* data, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return socket_; }

 private:
  /// Waits for `events` up to `timeout` or the deadline, whichever comes first. False when neither came.
  bool wait(short events, std::chrono::milliseconds timeout) const;
  /// Refills the buffer. The number of bytes, 0 at the end, or -1.
  ssize_t receive();
  /// Counts what arrived against the limits. False once they are passed.
  bool account(const char* data, size_t size);
  ssize_t refuse(Refusal why);

  const int socket_;
  SSL* const ssl_;
  const Limits limits_;
  Refusal& refusal_;
  const int original_flags_;

  std::array<char, 4096> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t total_bytes_ = 0;
  size_t head_end_matched_ = 0;  ///< How much of "\r\n\r\n" the last bytes of the head were.
  bool in_head_ = true;
};

}  // namespace qavra::foundation::http
