#include "foundation/live_handles.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "foundation/ownership.h"

namespace qavra::internal {
namespace {

struct Entry {
  const void* kind;
  std::shared_ptr<void> owner;
};

/// An address is in the table at most once: its object is not freed, and so the address not reused, until it has left.
struct Table {
  std::shared_mutex mutex;  // A leaf: guards the entries.
  std::unordered_map<const void*, Entry> entries;
};

Table& table() { return immortal<Table>(); }

}  // namespace

void add_live_handle(const void* kind, const void* handle, std::shared_ptr<void> owner) {
  Table& handles = table();
  const std::lock_guard lock(handles.mutex);
  // An address can only come back once its object is freed, and so once its entry has gone.
  handles.entries.try_emplace(handle, Entry{kind, std::move(owner)});
}

std::shared_ptr<void> find_live_handle(const void* kind, const void* handle) {
  if (!handle) return nullptr;
  Table& handles = table();
  const std::shared_lock lock(handles.mutex);
  const auto entry = handles.entries.find(handle);
  return entry != handles.entries.end() && entry->second.kind == kind ? entry->second.owner : nullptr;
}

std::shared_ptr<void> take_live_handle(const void* kind, const void* handle) {
  if (!handle) return nullptr;
  std::shared_ptr<void> owner;
  Table& handles = table();
  const std::lock_guard lock(handles.mutex);
  const auto entry = handles.entries.find(handle);
  if (entry == handles.entries.end() || entry->second.kind != kind) return nullptr;
  owner = std::move(entry->second.owner);
  handles.entries.erase(entry);
  return owner;
}

}  // namespace qavra::internal
