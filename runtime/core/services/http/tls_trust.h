#pragma once

#include <openssl/types.h>

#include <string>

namespace qavra::foundation::http {

/// The public roots, as PEM.
extern const char kQavraHttpCaCertBundle[];

/// Has `context` accept only a certificate for `host` from a built-in root or one of QAVRA_CA_FILE. False if that
/// cannot be arranged, an unreadable QAVRA_CA_FILE included.
bool restrict_trust(SSL_CTX* context, const std::string& host);

}  // namespace qavra::foundation::http
