#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>

#include "cloud/config.h"
#include "cloud/https_server.h"

namespace qavra::cloud {

/// "/v1/start" and "/v1/connect": trades a device's signature or an application's access token for a connect string,
/// which says where to signal and with what token.
class ConnectionService {
 public:
  ConnectionService(const Config& config, HttpsServer& server);

 private:
  /// The latest nonces of one device.
  class Nonces {
   public:
    /// False if it is among them.
    bool add(const std::string& nonce);

   private:
    std::set<std::string> known_;
    std::deque<std::string> by_age_;
  };

  Outcome start_device(const Request& request);
  Outcome look_up_peer(const Request& request) const;
  std::optional<std::string> signing_device(const Request& request) const;
  const AccessToken* find_token(const Request& request) const;

  const Config& config_;
  std::map<std::string, Nonces> nonces_;
};

}  // namespace qavra::cloud
