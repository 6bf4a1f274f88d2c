#pragma once

#include <string>
#include <string_view>

namespace qavra::engine {

/// Signs a request: HMAC-SHA256 over its path, its sorted query and the SHA-256 of its body, as 43 characters of
/// URL-safe base64.
std::string sign_request(std::string_view url, std::string_view body, std::string_view secret_key);

}  // namespace qavra::engine
