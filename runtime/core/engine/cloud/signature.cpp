#include "engine/cloud/signature.h"

#include <mbedtls/md.h>

#include <algorithm>
#include <new>
#include <vector>

#include "engine/http/encoding.h"
#include "engine/text.h"

namespace qavra::engine {
namespace {

constexpr size_t kDigestBytes = 32;
constexpr size_t npos = std::string_view::npos;

const mbedtls_md_info_t* sha256_algorithm() { return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256); }

std::string sha256(std::string_view data) {
  unsigned char digest[kDigestBytes];
  mbedtls_md(sha256_algorithm(), bytes_of(data), data.size(), digest);
  return {std::begin(digest), std::end(digest)};
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[kDigestBytes];
  if (mbedtls_md_hmac(sha256_algorithm(), bytes_of(key), key.size(), bytes_of(data), data.size(), digest) != 0) {
    throw std::bad_alloc();  // Its context is all that it can fail to get.
  }
  return {std::begin(digest), std::end(digest)};
}

std::string_view path_and_query(std::string_view url) {
  constexpr std::string_view kSchemeEnd = "://";
  if (const size_t end = url.find(kSchemeEnd); end != npos) url.remove_prefix(end + kSchemeEnd.size());
  return url.substr(std::min(url.find('/'), url.size()));
}

std::string sorted_query(std::string_view query) {
  std::vector<std::string_view> parameters;
  for (size_t end = 0; end != npos; query.remove_prefix(end + 1)) {
    end = query.find('&');
    parameters.push_back(query.substr(0, end));
  }
  std::ranges::sort(parameters);
  std::string sorted;
  for (const std::string_view parameter : parameters) sorted.append(parameter).push_back('&');
  sorted.pop_back();
  return sorted;
}

std::string canonical_request(std::string_view url, std::string_view body) {
  const std::string_view target = path_and_query(url);
  const size_t mark = target.find('?');
  const std::string query = mark == npos ? "" : sorted_query(target.substr(mark + 1));
  return std::string(target.substr(0, mark)) + "\n" + query + "\n" + to_hex(sha256(body));
}

}  // namespace

std::string sign_request(std::string_view url, std::string_view body, std::string_view secret_key) {
  std::string signature = to_base64(hmac_sha256(secret_key, canonical_request(url, body)));
  std::ranges::replace(signature, '+', '-');
  std::ranges::replace(signature, '/', '_');
  std::erase(signature, '=');
  return signature;
}

}  // namespace qavra::engine
