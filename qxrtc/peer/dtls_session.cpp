/*
 * Runs a DTLS session in OpenSSL without giving it a socket. `receive` lends one datagram to a
 * custom BIO through `incoming_`, then drives the handshake and reads records; whatever OpenSSL
 * writes leaves at once through `handlers_.send`. Sessions share the context of an identity, so
 * the static callbacks find their session through a pointer kept in the SSL and the BIO. Handlers
 * run in the middle of these methods, so they must not destroy the session.
 */
#include "peer/dtls_session.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "common/certificate.h"

namespace qavra::rtc {
namespace {

constexpr long kHandshakeMtu = 1200;
constexpr unsigned kFirstRetransmissionUs = 100'000;
constexpr unsigned kLongestRetransmissionUs = 2'000'000;

// RFC 7983: the first byte tells DTLS from whatever else shares the path.
bool is_dtls(Bytes datagram) { return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63; }

Fingerprint fingerprint_of(const X509* certificate, const std::string& algorithm) {
  const Owned<EVP_MD, EVP_MD_free> hash(EVP_MD_fetch(nullptr, algorithm.c_str(), nullptr));
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  // An algorithm that OpenSSL does not know gives an empty digest, not an exception.
  if (!hash || !X509_digest(certificate, hash.get(), digest.data(), &size)) size = 0;
  return {algorithm, {digest.begin(), digest.begin() + size}};
}

// OpenSSL passes 0 for the first timeout, which the clamp lifts to 100 ms; then come 200, 400,
// 800, 1600 and, as 3200 is over the limit, 2000 ms from there on.
unsigned next_retransmission(SSL*, unsigned previous_us) {
  return std::clamp(2 * previous_us, kFirstRetransmissionUs, kLongestRetransmissionUs);
}

}  // namespace

DtlsIdentity::DtlsIdentity() : context_(SSL_CTX_new(DTLS_method())) {
  const Certificate certificate = make_certificate("qxrtc", "");
  fingerprint_ = fingerprint_of(certificate.x509.get(), "sha-256");
  SSL_CTX* context = context_.get();
  const bool ready = context && SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION) &&
                     SSL_CTX_set_cipher_list(context, "ECDHE+AESGCM:ECDHE+CHACHA20") &&
                     SSL_CTX_use_certificate(context, certificate.x509.get()) &&
                     SSL_CTX_use_PrivateKey(context, certificate.key.get());
  if (!ready) throw std::runtime_error("cannot set up DTLS");
  // The BIO cannot answer a path MTU query, so the size comes from `SSL_set_mtu` instead.
  SSL_CTX_set_options(context, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // A resumed session would skip the fingerprint check.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // The flags make the server side ask for a certificate too and fail without one, so both ends
  // are checked.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Replaces OpenSSL's own chain check as a whole: the fingerprint alone decides.
  SSL_CTX_set_cert_verify_callback(context, DtlsSession::verify_peer, nullptr);
}

DtlsSession::DtlsSession(const DtlsIdentity& identity, bool client, Fingerprint peer, Handlers handlers)
    : peer_(std::move(peer)), handlers_(std::move(handlers)), ssl_(SSL_new(identity.context())) {
  BIO* bio = ssl_ ? BIO_new(datagram_method()) : nullptr;
  if (!bio) throw std::bad_alloc();
  BIO_set_data(bio, this);
  // OpenSSL refuses to read or write a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  // The SSL owns the BIO from here on; serving as both ends, it uses up one reference.
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_app_data(ssl_.get(), this);
  SSL_set_mtu(ssl_.get(), kHandshakeMtu);
  DTLS_set_timer_cb(ssl_.get(), next_retransmission);
  (client ? SSL_set_connect_state : SSL_set_accept_state)(ssl_.get());
}

DtlsSession::~DtlsSession() {
  // This writes a close alert through `handlers_.send`, which must still work while the session is
  // being destroyed.
  if (state_ == State::kConnected) SSL_shutdown(ssl_.get());
}

// A client sends its first flight here; a server finds no datagram to read and waits.
void DtlsSession::start() { continue_handshake(); }

void DtlsSession::receive(Bytes datagram) {
  if (!is_dtls(datagram)) return;
  incoming_ = datagram;
  if (state_ == State::kHandshake) continue_handshake();
  read_records();
  // The bytes are the caller's, so the view must not outlive the call, even if nothing has read
  // it.
  incoming_ = {};
}

void DtlsSession::send(Bytes record) {
  if (state_ != State::kConnected) return;
  SSL_write(ssl_.get(), record.data(), static_cast<int>(record.size()));
}

// A memory BIO would run datagrams together; this one keeps their bounds and copies less.
const BIO_METHOD* DtlsSession::datagram_method() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qxrtc datagrams");
    if (!made) throw std::bad_alloc();
    BIO_meth_set_write(made, [](BIO* bio, const char* data, int size) {
      auto* self = static_cast<DtlsSession*>(BIO_get_data(bio));
      self->handlers_.send(as_bytes({data, static_cast<std::size_t>(size)}));
      // Counts as written whatever became of the datagram; a lost handshake flight is made good by
      // the retransmission timer.
      return size;
    });
    BIO_meth_set_read(made, [](BIO* bio, char* buffer, int capacity) {
      auto* self = static_cast<DtlsSession*>(BIO_get_data(bio));
      const Bytes datagram = std::exchange(self->incoming_, {});
      BIO_clear_retry_flags(bio);
      if (datagram.empty()) {
        // Without this flag SSL_get_error would not say WANT_READ, and `end_unless_waiting` would
        // end the session.
        BIO_set_retry_read(bio);
        return -1;
      }
      const int size = std::min(capacity, static_cast<int>(datagram.size()));
      std::copy_n(datagram.data(), size, reinterpret_cast<std::uint8_t*>(buffer));
      return size;
    });
    // OpenSSL flushes after a handshake flight and cannot go on if that fails, so a flush reports
    // 1 and other commands 0.
    BIO_meth_set_ctrl(made, [](BIO*, int command, long, void*) { return long{command == BIO_CTRL_FLUSH}; });
    return made;
  }();
  return method;
}

int DtlsSession::verify_peer(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsSession*>(SSL_get_app_data(ssl));
  if (fingerprint_of(X509_STORE_CTX_get0_cert(store), self->peer_.algorithm) == self->peer_) return 1;
  self->wrong_certificate_ = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

void DtlsSession::continue_handshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_.get());
  if (result != 1) end_unless_waiting(result);
  // Set before `on_connected` runs, so that the handler can already send.
  if (result == 1) state_ = State::kConnected;
  arm_retransmission();
  if (result == 1) handlers_.on_connected();
}

void DtlsSession::arm_retransmission() {
  timeval left{};
  if (state_ != State::kHandshake || !DTLSv1_get_timeout(ssl_.get(), &left)) {
    return retransmission_.stop();
  }
  // Rounded up, 1500 us becomes 2 ms. Rounded down, the timer would fire before OpenSSL's
  // deadline, with nothing to resend yet.
  const auto delay = std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
  retransmission_.after(std::chrono::ceil<std::chrono::milliseconds>(delay), [this] {
    // Should OpenSSL give up, the transport's watch for silence ends the connection.
    if (DTLSv1_handle_timeout(ssl_.get()) >= 0) arm_retransmission();
  });
}

void DtlsSession::read_records() {
  std::array<std::uint8_t, SSL3_RT_MAX_PLAIN_LENGTH> record;
  // One datagram may hold several records, so this reads until OpenSSL wants another datagram.
  while (state_ == State::kConnected) {
    // The error queue belongs to the thread, which the application's callbacks share.
    if (ERR_peek_error() != 0) ERR_clear_error();
    const int size = SSL_read(ssl_.get(), record.data(), record.size());
    if (size <= 0) return end_unless_waiting(size);
    // The next read overwrites the buffer, so the handler must copy what it keeps.
    handlers_.on_record({record.data(), static_cast<std::size_t>(size)});
  }
}

void DtlsSession::end_unless_waiting(int result) {
  const int error = SSL_get_error(ssl_.get(), result);
  if (error == SSL_ERROR_WANT_READ) return;
  // Set before the handlers run: a `send` from one of them is dropped.
  state_ = State::kEnded;
  if (error == SSL_ERROR_ZERO_RETURN) return handlers_.on_closed();
  const char* reason = wrong_certificate_ ? "the peer's certificate does not match its fingerprint"
                                          : ERR_reason_error_string(ERR_peek_error());
  handlers_.on_failed(std::string("DTLS: ") + (reason ? reason : "unknown error"));
}

}  // namespace qavra::rtc
