/// AWS Signature Version 4 for the service "s3", with session credentials.
#pragma once

#include <ctime>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace qavra::foundation::s3 {

struct SigningCredentials {
  std::string_view access_key_id;
  std::string_view access_key_secret;
  std::string_view security_token;
  std::string_view region;
};

/// Each part exactly as it goes out.
struct SignedRequest {
  std::string_view method;
  std::string_view host;           ///< The Host header, with its port if it has one.
  std::string_view canonical_uri;  ///< The path as sent, percent-encoded.
  std::string_view canonical_query;
  std::string_view payload;
};

/// "Authorization", "X-Amz-Content-Sha256", "X-Amz-Date" and "X-Amz-Security-Token".
std::map<std::string, std::string> build_sigv4_headers(const SigningCredentials& credentials,
                                                       const SignedRequest& request, std::time_t now);

std::string sha256_hex(std::string_view bytes);
std::string percent_encode_rfc3986(std::string_view text);
/// The same, but for '/': a key as it stands in a request's path, which is also the canonical URI that is signed.
std::string percent_encode_path(std::string_view path);

/// The pairs must be in ascending order of name.
std::string to_query_string(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace qavra::foundation::s3
