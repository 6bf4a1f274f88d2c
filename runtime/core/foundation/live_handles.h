/// The handles that the application holds, and the one check that every exported function makes of them.
///
///   const auto encoder = live_handle(handle);
///   if (!encoder) return stale_handle(handle);
///
/// A handle is live from its create until its destroy. A lookup gives a reference that keeps the object alive until the
/// call is done, even if another thread destroys the handle meanwhile; a handle that was never made, or was destroyed,
/// is only compared as an address, never read. Each kind is looked up apart, so a handle of one kind passed where
/// another is wanted is refused as well. The objects are made with make_handle(), so that the address of a destroyed
/// one is never given to another.
///
/// An object whose destroy frees more than the reference keeps, such as a device's backend, also counts the calls
/// inside it, and its destroy waits for them (see LiveCall and destroy_when_alone).
#pragma once

#include <qavra/error.h>

#include <memory>

#include "foundation/handle_memory.h"
#include "foundation/in_flight.h"
#include "foundation/ownership.h"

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

/// Hands a new record, made by make_handle(), to the application as a live handle, which owns it until it is ended.
template <typename Kind>
Kind* publish(std::shared_ptr<Kind> record) {
  Kind* const handle = record.get();
  add_live_handle(handle, std::move(record));
  return handle;
}

/// One call on a live handle whose object counts the calls inside it in its `in_flight`: it keeps the object alive, and
/// its destroy waits for the call. False for a handle that is not live, or whose destroy has begun.
///
///   const LiveCall aout(handle);
///   if (!aout) return QAVRA_ERROR_ALREADY_DESTROYED;
template <typename Kind>
class [[nodiscard]] LiveCall {
 public:
  explicit LiveCall(const Kind* handle) : object_(live_handle(handle)), pin_(enter(object_.get())) {}

  explicit operator bool() const { return static_cast<bool>(pin_); }
  Kind& operator*() const { return *object_; }
  Kind* operator->() const { return object_.get(); }

 private:
  static InFlight::Pin enter(Kind* object) { return object ? object->in_flight.enter() : InFlight::none(); }

  const std::shared_ptr<Kind> object_;
  const InFlight::Pin pin_;
};

enum class DestroyOutcome {
  kDone,
  kDeferred,  // The object stays live, for a later destroy.
  kNotLive,   // Destroyed already, or being destroyed by another thread.
};

/// Destroys the object of a live handle, whose calls LiveCall counts, once no other thread is inside it.
///
/// It turns new calls away, lets `begin(object)` say whether this thread may wait for the others (it may not when it
/// is in a callback that one of them waits for), waits for them, then runs `end(object)`, which frees what the
/// reference does not keep, or returns false to keep the object for a later destroy. A thread that is inside a call of
/// the object would wait for itself, so its destroy is put off too. A put-off destroy lets the calls in again.
template <typename Kind, typename Begin, typename End>
DestroyOutcome destroy_when_alone(const Kind* handle, Begin begin, End end) {
  const std::shared_ptr<Kind> object = live_handle(handle);
  if (!object) return DestroyOutcome::kNotLive;
  InFlight& calls = object->in_flight;
  if (!calls.close()) return DestroyOutcome::kNotLive;
  ScopeExit let_in([&] { calls.reopen(); });
  if (!begin(*object) || calls.entered_by_this_thread()) return DestroyOutcome::kDeferred;
  calls.wait_for_others();
  if (!end(*object)) return DestroyOutcome::kDeferred;
  let_in.dismiss();
  end_live_handle(handle);
  return DestroyOutcome::kDone;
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
