#include "foundation/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/ownership.h"

namespace qavra {
namespace {

using Name = std::pair<std::string, int>;  // The host and the address family.

/// One look-up, shared by the thread that makes it and by every caller that waits for it.
struct Lookup {
  std::mutex mutex;  // Guards the two below.
  std::condition_variable finished;
  bool done = false;
  Resolution result;
};

/// The look-ups whose threads are still running.
struct PendingLookups {
  std::mutex mutex;  // Guards the map. Taken before a Lookup's mutex, never inside it.
  std::map<Name, std::shared_ptr<Lookup>> by_name;
};

PendingLookups& g_pending = immortal<PendingLookups>();

Resolution system_lookup(const Name& name, int flags) {
  addrinfo hints{};
  hints.ai_family = name.second;
  hints.ai_socktype = SOCK_STREAM;  // Otherwise each address is listed once per socket type.
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  Resolution result;
  result.error = getaddrinfo(name.first.c_str(), nullptr, &hints, &found);
  const Owned<addrinfo, freeaddrinfo> owner(found);
  for (const addrinfo* answer = found; answer; answer = answer->ai_next) {
    if (!answer->ai_addr || answer->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress& address = result.addresses.emplace_back();
    std::memcpy(&address.address, answer->ai_addr, answer->ai_addrlen);
    address.length = answer->ai_addrlen;
  }
  return result;
}

void run_lookup(const Name& name, const std::shared_ptr<Lookup>& lookup) {
  pthread_setname_np(pthread_self(), "qavra-resolve");
  Resolution result = system_lookup(name, 0);
  {
    const std::lock_guard lock(g_pending.mutex);
    if (const auto pending = g_pending.by_name.find(name);
        pending != g_pending.by_name.end() && pending->second == lookup) {
      g_pending.by_name.erase(pending);
    }
  }
  const std::lock_guard lock(lookup->mutex);
  lookup->result = std::move(result);
  lookup->done = true;
  lookup->finished.notify_all();
}

/// The running look-up of `name`, or a new one. Null if no thread can be started.
std::shared_ptr<Lookup> join_or_start(const Name& name) {
  const std::lock_guard lock(g_pending.mutex);
  if (const auto pending = g_pending.by_name.find(name); pending != g_pending.by_name.end()) return pending->second;
  try {
    auto lookup = std::make_shared<Lookup>();
    g_pending.by_name.emplace(name, lookup);
    try {
      // The thread owns its share of the look-up: a caller that gives up frees nothing that it still uses.
      std::thread(run_lookup, name, lookup).detach();
    } catch (const std::system_error&) {
      g_pending.by_name.erase(name);
      return nullptr;
    }
    return lookup;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

std::string ResolvedAddress::text() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return text;
}

Resolution resolve_host(const std::string& host, int family, std::chrono::steady_clock::time_point deadline) {
  const Name name{host, family};
  if (Resolution numeric = system_lookup(name, AI_NUMERICHOST); numeric.error == 0) return numeric;

  const std::shared_ptr<Lookup> lookup = join_or_start(name);
  if (!lookup) return {.error = EAI_MEMORY};
  std::unique_lock lock(lookup->mutex);
  const auto done = [&] { return lookup->done; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    lookup->finished.wait(lock, done);
  } else if (!lookup->finished.wait_until(lock, deadline, done)) {
    return {.error = EAI_AGAIN, .timed_out = true};
  }
  return lookup->result;
}

}  // namespace qavra
