/*
 * Looks up server names side by side through GIO and hands over the usable servers in one call.
 * Literal addresses pass straight through. Both the last answer and the deadline lead to the same
 * timer callback, which delivers whatever has been resolved by then.
 */
#include "peer/server_resolver.h"

#include "base/log.h"

namespace qavra::rtc {
namespace {

constexpr std::chrono::seconds kDeadline{2};

// IPv4 where there is a choice: that is where peers sit behind a NAT and need the server.
std::string pick_address(const GList* addresses) {
  // The first address is the fallback when none is IPv4, so the list must not be empty.
  auto* chosen = static_cast<GInetAddress*>(addresses->data);
  for (; addresses; addresses = addresses->next) {
    auto* address = static_cast<GInetAddress*>(addresses->data);
    if (g_inet_address_get_family(address) != G_SOCKET_FAMILY_IPV4) continue;
    chosen = address;
    break;
  }
  return GText(g_inet_address_to_string(chosen)).get();
}

}  // namespace

struct ServerResolver::Lookup {
  ServerResolver* owner;  // valid unless cancelled
  GObjectPtr<GCancellable> cancellable;
  IceServer server;
};

ServerResolver::ServerResolver(const std::vector<IceServer>& servers, Done done) : done_(std::move(done)) {
  for (const IceServer& server : servers) {
    if (g_hostname_is_ip_address(server.host.c_str())) {
      resolved_.push_back(server);
      continue;
    }
    ++pending_;
    const GObjectPtr<GResolver> resolver(g_resolver_get_default());
    // The callback owns the Lookup. It holds its own reference to the cancellable, which can thus
    // be checked after the resolver is gone.
    g_resolver_lookup_by_name_async(resolver.get(), server.host.c_str(), cancellable_.get(), on_resolved,
                                    new Lookup{this, retain(cancellable_.get()), server});
  }
  // Even with nothing to look up, the result comes from the timer and not from inside the
  // constructor.
  finish_after(pending_ == 0 ? std::chrono::seconds::zero() : kDeadline);
}

ServerResolver::~ServerResolver() { g_cancellable_cancel(cancellable_.get()); }

void ServerResolver::on_resolved(GObject* resolver, GAsyncResult* result, void* data) {
  const std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
  GErrorSlot error;
  const Owned<GList, g_resolver_free_addresses> addresses(
      g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, error.out()));
  // Must come before owner is touched, since a cancelled lookup may outlive it.
  if (g_cancellable_is_cancelled(lookup->cancellable.get())) return;

  ServerResolver& self = *lookup->owner;
  if (addresses) {
    lookup->server.host = pick_address(addresses.get());
    self.resolved_.push_back(std::move(lookup->server));
  } else {
    log_warning("[ice] %s", error.message());
  }
  if (--self.pending_ == 0) self.finish_after({});
}

void ServerResolver::finish_after(std::chrono::milliseconds delay) {
  deadline_.after(delay, [this] {
    if (pending_ > 0) log_warning("[ice] gave up resolving %zu server names", pending_);
    // Answers that arrive after this return early and leave pending_ and resolved_ alone.
    g_cancellable_cancel(cancellable_.get());
    done_(std::move(resolved_));
  });
}

}  // namespace qavra::rtc
