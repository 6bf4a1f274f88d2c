#include "services/upload/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "foundation/text.h"

namespace qavra::foundation::s3 {
namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";
constexpr char kSignedHeaders[] = "host;x-amz-content-sha256;x-amz-date;x-amz-security-token";

std::string to_hex(std::string_view bytes) {
  std::string hex;
  for (const unsigned char byte : bytes) hex += string_printf("%02x", byte);
  return hex;
}

std::string hmac_sha256(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &size);
  return {digest, digest + size};
}

std::string join(std::initializer_list<std::string_view> parts, char separator) {
  std::string joined;
  for (const std::string_view part : parts) joined.append(part) += separator;
  joined.pop_back();
  return joined;
}

}  // namespace

std::map<std::string, std::string> build_sigv4_headers(const SigningCredentials& credentials,
                                                       const SignedRequest& request, std::time_t now) {
  std::tm utc{};
  gmtime_r(&now, &utc);
  const std::string time = format_time("%Y%m%dT%H%M%SZ", utc);
  const std::string date = format_time("%Y%m%d", utc);
  const std::string payload_hash = sha256_hex(request.payload);
  const std::string token(credentials.security_token);

  const std::string canonical_headers = "host:" + std::string(request.host) + "\nx-amz-content-sha256:" + payload_hash +
                                        "\nx-amz-date:" + time + "\nx-amz-security-token:" + token + "\n";
  const std::string canonical_request = join(
      {request.method, request.canonical_uri, request.canonical_query, canonical_headers, kSignedHeaders, payload_hash},
      '\n');
  const std::string scope = join({date, credentials.region, "s3", "aws4_request"}, '/');
  const std::string string_to_sign = join({kAlgorithm, time, scope, sha256_hex(canonical_request)}, '\n');

  std::string key = "AWS4" + std::string(credentials.access_key_secret);
  for (const std::string_view part :
       std::initializer_list<std::string_view>{date, credentials.region, "s3", "aws4_request"}) {
    key = hmac_sha256(key, part);
  }

  return {
      {"Authorization", std::string(kAlgorithm) + " Credential=" + join({credentials.access_key_id, scope}, '/') +
                            ", SignedHeaders=" + kSignedHeaders +
                            ", Signature=" + to_hex(hmac_sha256(key, string_to_sign))},
      {"X-Amz-Content-Sha256", payload_hash},
      {"X-Amz-Date", time},
      {"X-Amz-Security-Token", token},
  };
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return to_hex({reinterpret_cast<const char*>(digest), size});
}

namespace {

std::string percent_encode_except(std::string_view text, std::string_view kept) {
  std::string encoded;
  for (const char c : text) {
    encoded += kept.find(c) != std::string_view::npos ? std::string(1, c)
                                                      : string_printf("%%%02X", static_cast<unsigned char>(c));
  }
  return encoded;
}

constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

}  // namespace

std::string percent_encode_rfc3986(std::string_view text) { return percent_encode_except(text, kUnreserved); }

std::string percent_encode_path(std::string_view path) {
  return percent_encode_except(path, std::string(kUnreserved) + '/');
}

std::string to_query_string(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string query;
  for (const auto& [name, value] : pairs) {
    if (!query.empty()) query += '&';
    query += percent_encode_rfc3986(name) + '=' + percent_encode_rfc3986(value);
  }
  return query;
}

}  // namespace qavra::foundation::s3
