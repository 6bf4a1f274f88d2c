#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engine/cloud/connect_string.h"

namespace qavra::engine {

/// The routes of peers that were looked up, so that the next connect needs no request. Safe from any thread.
class ConnectCache {
 public:
  /// A route without a time to live is not kept, and leaves an older one in place.
  void replace(const std::string& peer_id, const SignalRoute& route, time_t now);
  /// The peer's route, which stays cached until it is found expired.
  std::optional<SignalRoute> take(const std::string& peer_id, time_t now);

 private:
  struct conn_cache_entry {
    SignalRoute route;
    time_t expiry;
  };

  std::mutex mutex_;  // A leaf: guards the entries.
  std::map<std::string, conn_cache_entry> conn_cache_list_;
};

}  // namespace qavra::engine
