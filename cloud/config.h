#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wire/ice_server.h"

namespace qavra::cloud {

inline constexpr char kConfigFile[] = "config.json";
inline constexpr char kCertificateFile[] = "cert.pem";
inline constexpr char kKeyFile[] = "key.pem";

/// What lets an application call devices.
struct AccessToken {
  std::string token;
  std::set<std::string> devices;
  /// Seconds since the epoch.
  std::optional<std::int64_t> expires;
};

/// The S3-compatible store that log archives go to.
struct Storage {
  std::string endpoint;
  std::string bucket;
  std::string root_path;
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  std::string region;
};

/// The content of config.json; docs/cloud.md describes each member.
struct Config {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8443;
  std::string signalling_key;
  std::int64_t caller_token_seconds = 300;
  std::map<std::string, std::string> device_secrets;
  std::vector<AccessToken> tokens;
  rtc::IcePolicy ice;
  std::optional<Storage> storage;
};

/// Throws a std::runtime_error that names the faulty member, and never its value.
Config load_config(const std::filesystem::path& file);

}  // namespace qavra::cloud
