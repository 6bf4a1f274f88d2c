#pragma once

#include <string>
#include <string_view>

#include "build_settings.h"
#include "engine/engine.h"

namespace qavra::engine {

inline constexpr char qavra_version_str[] = "0.1.4";

/// Who this device is to the connection service.
struct DeviceIdentity {
  std::string device_id;
  std::string secret_key;
};

/// The options of QaVraSetOption. Each operation works on a copy taken when it starts.
struct EngineConfig {
  std::string endpoint = build_settings::kDefaultEndpoint;
  DeviceIdentity uk;
  int max_connections = 5;
  int network_type = kNetworkWifi;
  std::string iccid;
  bool wakeup = false;
  bool restricted_network = false;
  int max_send_buffer = 0;
  bool connect_cache = true;

  /// Both return an engine result, and change nothing when the value is invalid.
  int set_option(int option, const void* value);
  /// Takes "device id,secret key", or a bare device id that keeps the present key.
  int set_credential(std::string_view credential);
};

}  // namespace qavra::engine
