#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "common/owned.h"

namespace qavra::rtc {

/// A fresh P-256 key and a self-signed certificate for it.
struct Certificate {
  Owned<EVP_PKEY, EVP_PKEY_free> key;
  Owned<X509, X509_free> x509;
};

/// `alternative_names` is empty or of the form "DNS:a,IP:b". Throws on failure.
Certificate make_certificate(const std::string& common_name, const std::string& alternative_names);

}  // namespace qavra::rtc
