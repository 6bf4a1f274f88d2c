/*
 * Computes the MACs behind request signatures and signalling tokens, and checks the tokens by
 * making them again. Both kinds pass through one HMAC helper, whose output is plain URL-safe text.
 * Nothing is stored: a token's validity follows from the configuration, the role, the device and
 * the time.
 */
#include "cloud/credentials.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/owned.h"
#include "wire/text.h"

namespace qavra::cloud {
namespace {

using rtc::as_bytes;
using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view text) {
  Digest digest{};
  if (!SHA256(as_bytes(text).data(), text.size(), digest.data())) throw std::runtime_error("SHA-256 failed");
  return digest;
}

// HMAC-SHA256 in URL-safe base64 without padding.
std::string sign(std::string_view key, std::string_view text) {
  Digest mac{};
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), as_bytes(text).data(), text.size(), mac.data(),
            nullptr)) {
    throw std::runtime_error("HMAC failed");
  }
  // The 32-byte MAC becomes 44 characters, of which one is padding, so 43 remain. None of them is
  // a dot, which lets callers use a dot as separator.
  std::string signature = to_base64({reinterpret_cast<const char*>(mac.data()), mac.size()});
  std::ranges::replace(signature, '+', '-');
  std::ranges::replace(signature, '/', '_');
  std::erase(signature, '=');
  return signature;
}

// Makes the order of the parameters irrelevant to the signature: "b=2&a=1" and "a=1&b=2" both give
// "a=1&b=2".
std::string sorted_query(std::string_view query) {
  auto parameters = rtc::split(query, '&');
  std::ranges::sort(parameters);
  std::string joined;
  for (const std::string_view parameter : parameters) joined.append(joined.empty() ? "" : "&").append(parameter);
  return joined;
}

}  // namespace

std::string to_base64(std::string_view bytes) {
  return rtc::GText(g_base64_encode(as_bytes(bytes).data(), bytes.size())).get();
}

// Comparing digests hides the length as well.
bool secrets_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs two buffers of one size, which the digests provide for inputs of any
  // length.
  return CRYPTO_memcmp(sha256(a).data(), sha256(b).data(), SHA256_DIGEST_LENGTH) == 0;
}

std::string request_signature(std::string_view secret, std::string_view path, std::string_view query,
                              std::string_view body) {
  return sign(secret, std::string(path) + '\n' + sorted_query(query) + '\n' + rtc::to_hex(sha256(body)));
}

std::string make_signal_token(const Config& config, Role role, const std::string& device, std::int64_t expires) {
  const std::string expiry = std::to_string(expires);
  // The role's prefix keeps a caller's token from passing as a listener's for the same device and
  // expiry.
  const std::string claim = (role == Role::kListener ? "listen\n" : "call\n") + device + '\n' + expiry;
  return expiry + '.' + sign(config.signalling_key, claim + '\n' + config.device_secrets.at(device));
}

bool is_valid_signal_token(const Config& config, Role role, const std::string& device, std::string_view token,
                           std::int64_t now) {
  // The expiry is only a claim until the whole token matches the one rebuilt from it, so an
  // altered expiry fails. A token is already invalid in the second it names. The device lookup
  // must stay ahead of make_signal_token, whose at() throws for an unlisted device.
  const auto expires = rtc::parse_number<std::int64_t>(token.substr(0, token.find('.')));
  return expires && (*expires == kNeverExpires || now < *expires) && config.device_secrets.contains(device) &&
         secrets_equal(token, make_signal_token(config, role, device, *expires));
}

}  // namespace qavra::cloud
