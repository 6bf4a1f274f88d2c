#include "engine/config.h"

#include <cstring>

#include "engine/text.h"

namespace qavra::engine {
namespace {

constexpr size_t kMaxEndpointLength = 127;
constexpr size_t kMaxDeviceIdLength = 23;
constexpr size_t kMaxSecretKeyLength = 63;
constexpr size_t kMaxIccidLength = 23;

bool is_endpoint(std::string_view url) {
  return (url.starts_with("http://") || url.starts_with("https://")) && url.size() <= kMaxEndpointLength &&
         !has_control(url);
}

bool is_secret_key(std::string_view key) { return !key.empty() && key.size() <= kMaxSecretKeyLength; }

std::string_view as_text(const void* value) { return static_cast<const char*>(value); }

int as_int(const void* value) {
  int number = 0;
  std::memcpy(&number, value, sizeof number);
  return number;
}

}  // namespace

int EngineConfig::set_option(int option, const void* value) {
  if (!value) return QAVRA_E_INVALID_PARAMETER;
  switch (option) {
    case QAVRA_OPT_SERVICE_ENDPOINT:
      if (!is_endpoint(as_text(value))) return QAVRA_E_INVALID_PARAMETER;
      endpoint = as_text(value);
      break;
    case QAVRA_OPT_SECRET_KEY:
      if (!is_secret_key(as_text(value))) return QAVRA_E_INVALID_PARAMETER;
      uk.secret_key = as_text(value);
      break;
    case QAVRA_OPT_MAX_CONNECTIONS: max_connections = as_int(value); break;
    case QAVRA_OPT_NETWORK_TYPE: network_type = as_int(value); break;
    case QAVRA_OPT_ICCID: iccid = as_text(value).substr(0, kMaxIccidLength); break;
    case QAVRA_OPT_WAKEUP: wakeup = as_int(value) != 0; break;
    case QAVRA_OPT_RESTRICTED_NETWORK: restricted_network = as_int(value) != 0; break;
    case QAVRA_OPT_MAX_SEND_BUFFER: max_send_buffer = as_int(value); break;
    case QAVRA_OPT_CONNECT_CACHE: connect_cache = as_int(value) != 0; break;
    default: return QAVRA_E_INVALID_PARAMETER;
  }
  return QAVRA_E_OK;
}

int EngineConfig::set_credential(std::string_view credential) {
  const size_t comma = credential.find(',');
  const std::string_view device_id = credential.substr(0, comma);
  if (has_control(device_id)) return QAVRA_E_INVALID_PARAMETER;  // It goes into a request header.
  uk.device_id = device_id.substr(0, kMaxDeviceIdLength);
  if (comma != std::string_view::npos) uk.secret_key = credential.substr(comma + 1, kMaxSecretKeyLength);
  return uk.secret_key.empty() ? QAVRA_E_NO_SECRET_KEY : QAVRA_E_OK;
}

}  // namespace qavra::engine
