/// How the server makes and checks signatures and tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/config.h"

namespace qavra::cloud {

std::string to_base64(std::string_view bytes);

/// Takes the same time wherever the two differ.
bool secrets_equal(std::string_view a, std::string_view b);

/// The QXSigV2 signature that a device with `secret` puts on a request.
std::string request_signature(std::string_view secret, std::string_view path, std::string_view query,
                              std::string_view body);

enum class Role { kListener, kCaller };
inline constexpr std::int64_t kNeverExpires = 0;

/// Signalling tokens are "<expiry>.<MAC>", so the server keeps none and they outlast a restart. The MAC covers the
/// role, the device and the device's secret: changing that secret revokes them. `device` must be listed.
std::string make_signal_token(const Config& config, Role role, const std::string& device, std::int64_t expires);
bool is_valid_signal_token(const Config& config, Role role, const std::string& device, std::string_view token,
                           std::int64_t now);

}  // namespace qavra::cloud
