#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace qavra::test {

struct CloudOptions {
  struct IceServer {
    std::string url;
    std::string username;
    std::string password;
  };

  struct Storage {
    std::string endpoint;
    std::string bucket;
    std::string root_path = "app-log/common/";
    std::string access_key_id;
    std::string access_key_secret;
    std::string security_token = "none";
    std::string region = "us-east-1";
  };

  std::vector<IceServer> ice_servers;
  bool relay_only = false;
  bool tcp_candidates = false;
  std::optional<Storage> storage;
  int caller_token_seconds = 300;
  /// Where the server listens, and a further name in its certificate.
  std::string address = "127.0.0.1";
};

/// A real qavra-cloud on a free port, with its own certificate, three devices and three access tokens. Like any
/// Process, it dies with the thread that started it.
class CloudFixture {
 public:
  static constexpr char kDevice[] = "device-1";
  static constexpr char kSecondDevice[] = "device-2";
  static constexpr char kThirdDevice[] = "device-3";
  /// May call all three.
  static constexpr char kToken[] = "token-for-all-devices";
  static constexpr char kExpiredToken[] = "token-that-has-expired";
  /// May call only kSecondDevice.
  static constexpr char kRestrictedToken[] = "token-for-the-second-device";

  static std::string secret(const std::string& device = kDevice) { return "secret-of-" + device; }
  /// "<device id>,<secret>", as the accepting service takes it.
  static std::string credential(const std::string& device = kDevice) { return device + ',' + secret(device); }

  /// Returns when the server is listening; throws if it does not come up.
  explicit CloudFixture(const CloudOptions& options = {});

  /// "https://localhost:<port>", and the same without the scheme.
  const std::string& endpoint() const { return endpoint_; }
  std::string host() const { return endpoint_.substr(endpoint_.rfind('/') + 1); }
  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return directory_ / "cert.pem"; }
  /// What a child process needs to trust this server. In this one: `ScopedEnv("QAVRA_CA_FILE", ca_file())`.
  Environment environment() const { return {{"QAVRA_CA_FILE", ca_file()}}; }

  /// Stops the server and returns its exit status.
  int stop();
  /// Starts it again, on the same port and with the same secrets.
  void start();

 private:
  TempDir directory_;
  std::optional<Process> server_;
  std::string endpoint_;
  std::uint16_t port_ = 0;
};

}  // namespace qavra::test
