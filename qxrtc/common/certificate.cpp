/*
 * Builds a new EC key and an X.509 certificate signed with that same key. make_certificate sets
 * the fields in one chain of && that stops at the first OpenSSL failure, and a single throw covers
 * them all. Owned frees both objects if it throws.
 */
#include "common/certificate.h"

#include <openssl/x509v3.h>

#include <stdexcept>

#include "common/random.h"
#include "wire/text.h"

namespace qavra::rtc {
namespace {

constexpr int kValidDays = 3650;
// Dates the start a day back, so that a peer whose clock runs up to a day slow accepts the
// certificate.
constexpr int kClockSkewDays = 1;

bool set_name(X509* x509, const std::string& common_name) {
  // Points into x509, so the entry is added in place; the same name then becomes the issuer, as
  // self-signing calls for.
  X509_NAME* name = X509_get_subject_name(x509);
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, as_bytes(common_name).data(),
                                    static_cast<int>(common_name.size()), -1, 0) &&
         X509_set_issuer_name(x509, name);
}

bool add_extension(X509* x509, int nid, const std::string& value) {
  const Owned<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value.c_str()));
  // X509_add_ext stores a copy, so the local extension is freed here.
  return extension && X509_add_ext(x509, extension.get(), -1);
}

}  // namespace

Certificate make_certificate(const std::string& common_name, const std::string& alternative_names) {
  Certificate certificate;
  certificate.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  certificate.x509.reset(X509_new());
  EVP_PKEY* key = certificate.key.get();
  X509* x509 = certificate.x509.get();
  // The key and x509 are checked before use, and X509_sign comes last because the signature covers
  // all that was set before it.
  const bool made = key && x509 && X509_set_version(x509, X509_VERSION_3) &&
                    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x509), random_id()) &&
                    X509_time_adj_ex(X509_getm_notBefore(x509), -kClockSkewDays, 0, nullptr) &&
                    X509_time_adj_ex(X509_getm_notAfter(x509), kValidDays, 0, nullptr) && set_name(x509, common_name) &&
                    X509_set_pubkey(x509, key) &&
                    // Whoever trusts this certificate must not thereby trust others signed with its key.
                    add_extension(x509, NID_basic_constraints, "critical,CA:FALSE") &&
                    (alternative_names.empty() || add_extension(x509, NID_subject_alt_name, alternative_names)) &&
                    X509_sign(x509, key, EVP_sha256());
  if (!made) throw std::runtime_error("cannot make a certificate");
  return certificate;
}

}  // namespace qavra::rtc
