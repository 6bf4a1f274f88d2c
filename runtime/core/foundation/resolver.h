/// Name look-ups that end by a deadline. The system's resolver waits as long as its configuration says, whatever the
/// caller has left, and a look-up cannot be cancelled. So each runs on a thread of its own, which the caller leaves
/// behind at its deadline: the thread finishes alone and frees what it used, and callers that ask for the same name
/// meanwhile wait for that look-up rather than start another.
///
/// It stands apart from the rest of the foundation, for the engine uses it too.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace qavra {

struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;

  int family() const { return address.ss_family; }
  /// The address as text, an IPv6 one without brackets.
  std::string text() const;
};

struct Resolution {
  int error = 0;           ///< 0, or the resolver's EAI_ code: EAI_AGAIN also when the deadline came first.
  bool timed_out = false;  ///< The deadline came before the answer.
  std::vector<ResolvedAddress> addresses;  ///< In the resolver's order.
};

/// The addresses of `host` for stream sockets of `family` (AF_INET, AF_INET6 or AF_UNSPEC), or why there are none,
/// by `deadline` at the latest (time_point::max() for no limit). A numeric address is taken as it is, without a thread.
Resolution resolve_host(const std::string& host, int family, std::chrono::steady_clock::time_point deadline);

}  // namespace qavra
