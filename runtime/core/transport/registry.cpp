/*
 * Keeps the engine handles with their connections, and at most one active service, behind a single
 * mutex. Lookups return a reference by value, so the caller uses it after the lock is released.
 */
#include "transport/registry.h"

#include "foundation/ownership.h"

namespace qavra::transport {

Registry& Registry::instance() { return immortal<Registry>(); }

void Registry::add(EngineHandle handle, ConnectionRef connection) {
  const std::lock_guard lock(mutex_);
  // Adding a handle again replaces its entry and clears the forgotten mark, so a reused handle is
  // found again.
  entries_[handle] = {std::move(connection)};
}

void Registry::remove(EngineHandle handle) {
  const std::lock_guard lock(mutex_);
  entries_.erase(handle);
}

ConnectionRef Registry::find(EngineHandle handle) const {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(handle);
  return entry == entries_.end() || entry->second.forgotten ? nullptr : entry->second.connection;
}

ConnectionRef Registry::find_even_if_forgotten(EngineHandle handle) const {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(handle);
  return entry == entries_.end() ? nullptr : entry->second.connection;
}

bool Registry::activate(ServiceRef service) {
  const std::lock_guard lock(mutex_);
  if (active_service_) return false;
  active_service_ = std::move(service);
  return true;
}

void Registry::deactivate(const ServiceRef& service) {
  const std::lock_guard lock(mutex_);
  // A service that is not the active one changes nothing here, so a late call cannot clear its
  // successor.
  if (active_service_ == service) active_service_.reset();
}

ServiceRef Registry::active_service() const {
  const std::lock_guard lock(mutex_);
  return active_service_;
}

void Registry::forget_all() {
  const std::lock_guard lock(mutex_);
  // Entries are marked, not erased: find stops returning them, while find_even_if_forgotten does
  // so until remove.
  for (auto& [handle, entry] : entries_) entry.forgotten = true;
  active_service_.reset();
}

}  // namespace qavra::transport
