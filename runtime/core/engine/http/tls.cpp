#include "engine/http/tls.h"

#include <arpa/inet.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/engine.h"
#include "engine/http/tcp.h"
#include "engine/logger.h"
#include "engine/text.h"
#include "foundation/ownership.h"

namespace qavra::engine {
namespace {

constexpr char kLogName[] = "MbedTlsConnInit";
constexpr std::string_view kPersonalisation = "qavra-e";

/// Where the common distributions keep their root certificates.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

/// One bundle of trusted roots, as mbedTLS holds it.
struct Roots {
  Roots() { mbedtls_x509_crt_init(&chain); }
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;

  mbedtls_x509_crt chain;
  bool extra_unreadable = false;  ///< QAVRA_CA_FILE was given but could not be read: a likely cause of a failure.
};

/// The system's roots, with those of `extra` when it is not empty. Parsing the system's bundle takes some 13 ms, so
/// each is parsed once for each value of QAVRA_CA_FILE and then kept for the life of the process: a change of the
/// variable is seen by the next handshake, a change of the file's contents is not. Handshakes only read a chain.
const Roots& trusted_roots(const std::string& extra) {
  struct Cache {
    std::mutex mutex;  // Guards the map; the chains in it are never changed once made.
    std::map<std::string, std::unique_ptr<Roots>> by_extra_file;
  };
  Cache& cache = immortal<Cache>();
  const std::lock_guard lock(cache.mutex);
  std::unique_ptr<Roots>& roots = cache.by_extra_file[extra];
  if (roots) return *roots;

  roots = std::make_unique<Roots>();
  // A positive result counts certificates that were skipped; the others are usable.
  for (const char* bundle : kSystemBundles) {
    if (mbedtls_x509_crt_parse_file(&roots->chain, bundle) >= 0) break;
  }
  if (!extra.empty() && mbedtls_x509_crt_parse_file(&roots->chain, extra.c_str()) < 0) {
    log_error("%s cannot read QAVRA_CA_FILE %s\n", kLogName, extra.c_str());
    roots->extra_unreadable = true;
  }
  return *roots;
}

/// What mbedTLS found wrong with the server's certificate, in its words, on one line.
std::string describe_verification(uint32_t faults) {
  char text[512] = "";
  mbedtls_x509_crt_verify_info(text, sizeof text, "", faults);
  std::string line = text;
  while (line.ends_with('\n')) line.pop_back();
  std::ranges::replace(line, '\n', ';');
  return line;
}

bool names_address(const mbedtls_x509_crt& certificate, const char* host) {
  constexpr int kAddressTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_IP_ADDRESS;
  in_addr address{};
  if (inet_pton(AF_INET, host, &address) != 1) return false;
  for (const auto* name = &certificate.subject_alt_names; name; name = name->next) {
    if (name->buf.tag == kAddressTag && name->buf.len == sizeof address &&
        std::memcmp(name->buf.p, &address, sizeof address) == 0) {
      return true;
    }
  }
  return false;
}

/// mbedTLS 2 matches DNS names only, so a server that is reached by its address is matched here.
int accept_address_names(void* host, mbedtls_x509_crt* certificate, int depth, uint32_t* faults) {
  if (depth == 0 && names_address(*certificate, static_cast<const char*>(host))) {
    *faults &= ~uint32_t{MBEDTLS_X509_BADCERT_CN_MISMATCH};
  }
  return 0;
}

int socket_failure(int retry, int failure) {
  if (errno == EAGAIN || errno == EINTR) return retry;
  return errno == ECONNRESET || errno == EPIPE ? MBEDTLS_ERR_NET_CONN_RESET : failure;
}

/// In place of mbedTLS's own socket writer, which raises SIGPIPE.
int send_to_socket(void* socket, const unsigned char* data, size_t length) {
  const ssize_t sent = send(*static_cast<int*>(socket), data, length, MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  return socket_failure(MBEDTLS_ERR_SSL_WANT_WRITE, MBEDTLS_ERR_NET_SEND_FAILED);
}

int receive_from_socket(void* socket, unsigned char* buffer, size_t size) {
  const ssize_t received = recv(*static_cast<int*>(socket), buffer, size, 0);
  if (received >= 0) return static_cast<int>(received);
  return socket_failure(MBEDTLS_ERR_SSL_WANT_READ, MBEDTLS_ERR_NET_RECV_FAILED);
}

void print_debug_line(void*, int /*level*/, const char* file, int line, const char* text) {
  std::printf("%s:%04d: %s", file, line, text);
}

bool asks_to_retry(int result) { return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE; }

}  // namespace

TlsSession::TlsSession(int socket, std::string host) : socket_(socket), host_(std::move(host)) {
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&random_);
  mbedtls_ssl_config_init(&config_);
  mbedtls_ssl_init(&ssl_);
}

TlsSession::~TlsSession() {
  mbedtls_ssl_close_notify(&ssl_);
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&config_);
  mbedtls_ctr_drbg_free(&random_);
  mbedtls_entropy_free(&entropy_);
}

int TlsSession::set_up() {
  if (const int error = mbedtls_ctr_drbg_seed(&random_, mbedtls_entropy_func, &entropy_, bytes_of(kPersonalisation),
                                              kPersonalisation.size())) {
    log_error("%s  failed ! mbedtls_ctr_drbg_seed returned %d\n", kLogName, error);
    return kHttpFailed;
  }
  if (const int error = mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                                    MBEDTLS_SSL_PRESET_DEFAULT)) {
    log_error("%s  failed ! mbedtls_ssl_config_defaults returned %d\n\n", kLogName, error);
    return kHttpFailed;
  }
  const char* const extra = std::getenv("QAVRA_CA_FILE");
  extra_roots_ = extra ? extra : "";
  const Roots& roots = trusted_roots(extra_roots_);
  roots_unreadable_ = roots.extra_unreadable;
  // mbedTLS takes the chain as mutable, but only reads it.
  mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&config_, const_cast<mbedtls_x509_crt*>(&roots.chain), nullptr);
  mbedtls_ssl_conf_verify(&config_, accept_address_names, host_.data());
  mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &random_);
  mbedtls_ssl_conf_dbg(&config_, print_debug_line, nullptr);

  int error = mbedtls_ssl_setup(&ssl_, &config_);
  if (error == 0) error = mbedtls_ssl_set_hostname(&ssl_, host_.c_str());
  if (error != 0) {
    log_error("%s  failed ! mbedtls_ssl_setup returned %d\n\n", kLogName, error);
    return kHttpFailed;
  }
  mbedtls_ssl_set_bio(&ssl_, &socket_, send_to_socket, receive_from_socket, nullptr);
  return 0;
}

int TlsSession::handshake(int step_ms, const Budget& budget) {
  for (;;) {
    const int result = mbedtls_ssl_handshake(&ssl_);
    if (result == 0) return 0;
    if (asks_to_retry(result)) {
      const int left = budget.remaining_ms();
      if (wait_for(result, left < 0 ? step_ms : std::min(left, step_ms)) > 0) continue;
      if (budget.spent()) return kHttpTimeout;
    }
    log_error("%s  failed ! mbedtls_ssl_handshake returned -0x%x\n\n", kLogName, static_cast<unsigned>(-result));
    std::string why;
    uint32_t faults = 0;
    if (result == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
      faults = mbedtls_ssl_get_verify_result(&ssl_);
      why = describe_verification(faults);
    } else {
      char text[128] = "";
      mbedtls_strerror(result, text, sizeof text);
      why = text;
    }
    if (roots_unreadable_) {
      why += "; QAVRA_CA_FILE " + extra_roots_ + " cannot be read";
    } else if (faults & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
      why += "; QAVRA_CA_FILE names the certificate to trust, and " +
             (extra_roots_.empty() ? std::string("is not set") : extra_roots_ + " is not one that signed this");
    }
    note_connect_failure(std::move(why));
    return kHttpHandshakeFailed;
  }
}

int TlsSession::read(std::span<char> buffer, const Budget& budget) {
  for (;;) {
    const int result = mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
    if (result >= 0) return result;
    if (result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
    if (result == MBEDTLS_ERR_NET_CONN_RESET) return kHttpConnectionReset;
    if (!asks_to_retry(result)) return kHttpIoError;

    const int ready = budget.spent() ? 0 : wait_for(result, budget.remaining_ms());
    if (ready <= 0) return ready == 0 ? kHttpTimeout : kHttpIoError;
  }
}

int TlsSession::write(std::string_view data) {
  const int result = mbedtls_ssl_write(&ssl_, bytes_of(data), data.size());
  if (result >= 0) return result;
  if (asks_to_retry(result)) return 0;
  log_error("%s  failed\n  ! mbedtls_ssl_write returned %d\n\n", "TcpConnWaitWriteN", result);
  return kHttpSendFailed;
}

int TlsSession::wait_for(int request, int ms) const {
  return request == MBEDTLS_ERR_SSL_WANT_READ ? SA_wait_timed(socket_, ms) : SA_wait_timed_w(socket_, ms);
}

}  // namespace qavra::engine
