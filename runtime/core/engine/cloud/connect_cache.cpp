/*
 * Keeps one route per peer with the time at which it expires, reckoned from the caller's clock,
 * and drops an expired one when that peer is next asked for.
 */
#include "engine/cloud/connect_cache.h"

namespace qavra::engine {

void ConnectCache::replace(const std::string& peer_id, const SignalRoute& route, time_t now) {
  if (route.ttl_seconds <= 0) return;
  const std::lock_guard lock(mutex_);
  conn_cache_list_.insert_or_assign(peer_id, conn_cache_entry{route, now + route.ttl_seconds});
}

std::optional<SignalRoute> ConnectCache::take(const std::string& peer_id, time_t now) {
  const std::lock_guard lock(mutex_);
  const auto found = conn_cache_list_.find(peer_id);
  if (found == conn_cache_list_.end()) return std::nullopt;
  // A route stored at 1000 with 60 seconds to live is given out at 1059 and erased at 1060.
  if (now < found->second.expiry) return found->second.route;
  conn_cache_list_.erase(found);
  return std::nullopt;
}

}  // namespace qavra::engine
