#pragma once

#include <gio/gio.h>

#include <functional>
#include <vector>

#include "common/owned.h"
#include "common/timer.h"
#include "wire/ice_server.h"

namespace qavra::rtc {

/// Replaces the host names of ICE servers with addresses, and leaves out those that have none
/// within two seconds. Destroying it cancels. Loop thread only.
class ServerResolver {
 public:
  using Done = std::function<void(std::vector<IceServer>)>;

  /// Calls `done` once, later.
  ServerResolver(const std::vector<IceServer>& servers, Done done);
  ~ServerResolver();

 private:
  struct Lookup;

  static void on_resolved(GObject* resolver, GAsyncResult* result, void* lookup);
  void finish_after(std::chrono::milliseconds delay);

  Done done_;
  std::vector<IceServer> resolved_;
  std::size_t pending_ = 0;
  GObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
  Timer deadline_;
};

}  // namespace qavra::rtc
