#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <string>

#include "common/owned.h"
#include "common/timer.h"
#include "wire/sdp.h"
#include "wire/text.h"

namespace qavra::rtc {

/// A certificate and the DTLS settings that go with it. Immutable, so any thread may share it.
class DtlsIdentity {
 public:
  DtlsIdentity();

  const Fingerprint& fingerprint() const { return fingerprint_; }
  SSL_CTX* context() const { return context_.get(); }

 private:
  Owned<SSL_CTX, SSL_CTX_free> context_;
  Fingerprint fingerprint_;
};

/// DTLS 1.2 over a datagram path, with a peer that is known by its certificate's fingerprint.
/// Loop thread only.
class DtlsSession {
 public:
  struct Handlers {
    std::function<void(Bytes datagram)> send;
    std::function<void()> on_connected;
    std::function<void(Bytes record)> on_record;
    std::function<void()> on_closed;
    std::function<void(const std::string& reason)> on_failed;
  };

  DtlsSession(const DtlsIdentity& identity, bool client, Fingerprint peer, Handlers handlers);
  /// Tells the peer, if the session is still good.
  ~DtlsSession();

  void start();
  void receive(Bytes datagram);
  void send(Bytes record);

 private:
  friend class DtlsIdentity;
  enum class State { kHandshake, kConnected, kEnded };

  static const BIO_METHOD* datagram_method();
  static int verify_peer(X509_STORE_CTX* store, void*);
  void continue_handshake();
  void arm_retransmission();
  void read_records();
  void end_unless_waiting(int result);

  const Fingerprint peer_;
  Handlers handlers_;
  Owned<SSL, SSL_free> ssl_;
  State state_ = State::kHandshake;
  bool wrong_certificate_ = false;
  Bytes incoming_;
  Timer retransmission_;
};

}  // namespace qavra::rtc
