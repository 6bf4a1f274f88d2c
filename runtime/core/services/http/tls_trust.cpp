#include "services/http/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <vector>

#include "foundation/environment.h"
#include "foundation/ownership.h"

namespace qavra::foundation::http {
namespace {

// At load, and without OpenSSL's own clean-up at exit, which would pull its state from under a running request.
[[gnu::constructor]] void initialize_openssl() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
}

/// Parsed once: that takes far longer than a request.
struct BuiltInRoots {
  BuiltInRoots() {
    const Owned<BIO, BIO_free> pem(BIO_new_mem_buf(kQavraHttpCaCertBundle, -1));
    while (X509* root = pem ? PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr) : nullptr)
      certificates.emplace_back(root);
    ERR_clear_error();  // The end of the text is reported as an error.
  }

  std::vector<Owned<X509, X509_free>> certificates;
};

}  // namespace

bool restrict_trust(SSL_CTX* context, const std::string& host) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const auto& root : immortal<BuiltInRoots>().certificates) X509_STORE_add_cert(store, root.get());
  const std::string extra_roots = env_string("QAVRA_CA_FILE");
  if (!extra_roots.empty() && X509_STORE_load_file(store, extra_roots.c_str()) != 1) return false;

  // cpp-httplib's own check takes a matching common name even when the alternative names say otherwise.
  X509_VERIFY_PARAM* parameters = SSL_CTX_get0_param(context);
  return X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) == 1 ||
         X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size()) == 1;
}

}  // namespace qavra::foundation::http
