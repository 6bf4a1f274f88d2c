/// The handles that the application holds, and the one check that every exported function makes of them.
///
///   const auto encoder = live_handle(handle);
///   if (!encoder) return stale_handle(handle);
///
/// A handle is live from its create until its destroy. A lookup gives a reference that keeps the object alive until the
/// call is done, even if another thread destroys the handle meanwhile; a handle that was never made, or was destroyed,
/// is only compared as an address, never read. Each kind is looked up apart, so a handle of one kind passed where
/// another is wanted is refused as well.
#pragma once

#include <qavra/error.h>

#include <memory>

namespace qavra {
namespace internal {

template <typename Kind>
inline constexpr char kKindTag = 0;

void add_live_handle(const void* kind, const void* handle, std::shared_ptr<void> owner);
std::shared_ptr<void> find_live_handle(const void* kind, const void* handle);
std::shared_ptr<void> take_live_handle(const void* kind, const void* handle);

}  // namespace internal

/// Makes `handle` live; `owner` keeps its object alive until the handle is ended.
template <typename Kind>
void add_live_handle(const Kind* handle, std::shared_ptr<void> owner) {
  internal::add_live_handle(&internal::kKindTag<Kind>, handle, std::move(owner));
}

/// A reference to the object of a live handle, or null.
template <typename Kind>
std::shared_ptr<Kind> live_handle(const Kind* handle) {
  std::shared_ptr<void> owner = internal::find_live_handle(&internal::kKindTag<Kind>, handle);
  return owner ? std::shared_ptr<Kind>(std::move(owner), const_cast<Kind*>(handle)) : nullptr;
}

/// Ends a handle, so that later lookups fail. Gives the owner, whose last reference frees the object, or null if the
/// handle was not live.
template <typename Kind>
std::shared_ptr<Kind> end_live_handle(const Kind* handle) {
  std::shared_ptr<void> owner = internal::take_live_handle(&internal::kKindTag<Kind>, handle);
  return owner ? std::shared_ptr<Kind>(std::move(owner), const_cast<Kind*>(handle)) : nullptr;
}

/// Hands a new record to the application as a live handle, which owns it until it is ended.
template <typename Kind>
Kind* publish(std::unique_ptr<Kind> record) {
  Kind* const handle = record.get();
  add_live_handle(handle, std::shared_ptr<Kind>(std::move(record)));
  return handle;
}

/// False for a handle that was destroyed: another object's handle that a call is about to keep or use.
template <typename Kind>
bool is_null_or_live(const Kind* handle) {
  return !handle || live_handle(handle) != nullptr;
}

/// The answer to a handle that is not live: INVALID_ARGUMENT for NULL, else ALREADY_DESTROYED.
inline QavraError stale_handle(const void* handle) {
  return handle ? QAVRA_ERROR_ALREADY_DESTROYED : QAVRA_ERROR_INVALID_ARGUMENT;
}

}  // namespace qavra
