/// The commands of qavra-cloud. Each throws a std::exception that says what went wrong.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qavra::cloud {

/// Writes a configuration with fresh secrets, and a certificate for loopback and `hosts`. Overwrites nothing.
void init(const std::filesystem::path& directory, const std::vector<std::string>& hosts);

/// These take the place of the configuration's.
struct ListenOptions {
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;
};

/// Prints "listening on <endpoint>" and serves until SIGINT or SIGTERM.
void serve(const std::filesystem::path& directory, const ListenOptions& options);

}  // namespace qavra::cloud
