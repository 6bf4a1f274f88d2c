#pragma once

#include <mutex>
#include <unordered_map>

#include "transport/service.h"
#include "transport/transport_connection_runtime.h"

namespace qavra::transport {

/// Where the engine's reports go: the connection of each engine handle, and the active service.
class Registry {
 public:
  static Registry& instance();

  void add(EngineHandle handle, ConnectionRef connection);
  void remove(EngineHandle handle);
  ConnectionRef find(EngineHandle handle) const;

  /// Also finds a connection that was forgotten: its disconnect still has to learn when it is done.
  ConnectionRef find_even_if_forgotten(EngineHandle handle) const;

  /// False if another service is active.
  bool activate(ServiceRef service);
  void deactivate(const ServiceRef& service);
  ServiceRef active_service() const;

  /// Ends the reports to every present connection and to the service.
  void forget_all();

 private:
  struct Entry {
    ConnectionRef connection;
    bool forgotten = false;
  };

  mutable std::mutex mutex_;  // A leaf: guards the fields below.
  std::unordered_map<EngineHandle, Entry> entries_;
  ServiceRef active_service_;
};

}  // namespace qavra::transport
