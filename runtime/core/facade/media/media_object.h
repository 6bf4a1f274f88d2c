/// What inputs and outputs have in common: a handle, a place in the runtime, and an observer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "facade/conn.h"
#include "facade/facade_runtime_common.h"
#include "foundation/exception_barrier.h"
#include "foundation/in_flight.h"
#include "foundation/live_handles.h"
#include "foundation/ownership.h"

namespace qavra::facade {

/// The handle (through the registry of live handles), the connections that it is attached to and every running call
/// each hold a reference, and the last of them frees it.
class MediaObject : public std::enable_shared_from_this<MediaObject> {
 public:
  MediaObject(const char* kind_name, Medium kind_medium) : name(kind_name), medium(kind_medium) {}
  virtual ~MediaObject() = default;

  /// Counts the object in the runtime. Errors: NOT_INITIALIZED.
  QavraError enter_runtime();

  /// Detaches and stops the object, silences its observer, and undoes enter_runtime(), once.
  void destroy();

  const char* const name;  ///< "audio_input", "video_output", ...: how its log lines begin.
  const Medium medium;

  std::mutex mutex;  ///< Guards the state of the derived classes. Never held with another object's, or in a callback.

 protected:
  virtual void shut_down() = 0;

  virtual bool has_state_observer() = 0;
  virtual void call_on_state(uint32_t state) = 0;
  /// False if there is an observer, but no memory for the message.
  virtual bool call_on_error(QavraError error, const char* message) = 0;

  InFlight callbacks_;  ///< The threads inside the observer.

 private:
  std::atomic<bool> destroyed_{false};
};

/// A reference for the length of a call.
template <typename Object>
std::shared_ptr<Object> share(Object* object) {
  return std::static_pointer_cast<Object>(object->shared_from_this());
}

/// Gives `Base` the application's observer record, whose slots take a `Handle`.
template <typename Base, typename Handle, typename Observer>
class Observed : public Base {
 public:
  using Base::Base;

  void set_observer(const Observer* observer, void* user_data) {
    const std::lock_guard lock(this->mutex);
    observer_ = observer ? *observer : Observer{};
    user_data_ = user_data;
  }

  /// Calls a slot, if it is set, with the handle, the arguments and the user data.
  template <typename Slot, typename... Arguments>
  void notify(Slot Observer::*slot, Arguments... arguments) {
    with_slot(slot, [&](Slot callback, Handle* handle, void* user_data) { callback(handle, arguments..., user_data); });
  }

 protected:
  bool has_state_observer() override {
    const std::lock_guard lock(this->mutex);
    return observer_.on_state != nullptr;
  }

  void call_on_state(uint32_t state) override { notify(&Observer::on_state, state); }

  bool call_on_error(QavraError error, const char* message) override {
    bool copied = true;
    with_slot(&Observer::on_error, [&](auto callback, Handle* handle, void* user_data) {
      QavraOwnedString* const owned = qavra_string_copy_owned(message);
      copied = owned || !message;
      if (copied) callback(handle, error, owned, user_data);
    });
    return copied;
  }

 private:
  template <typename Slot, typename Call>
  void with_slot(Slot Observer::*slot, Call call) {
    const auto pin = this->callbacks_.enter();
    std::unique_lock lock(this->mutex);
    const Slot callback = pin ? observer_.*slot : nullptr;
    void* const user_data = user_data_;
    lock.unlock();
    if (callback) call(callback, static_cast<Handle*>(this), user_data);
  }

  Observer observer_{};
  void* user_data_ = nullptr;
};

// The C boundary, the same for all six kinds. `Handle::kName` is the object's name, `Handle::kRole` "input" or
// "output".

template <typename Handle>
QavraError create_object(Handle** out) {
  if (!out) {
    kLog.error("[%s_create] failed reason=invalid_argument", Handle::kName);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  kLog.info("[%s_create] start out_%s=%p", Handle::kName, Handle::kRole, out);
  const auto object = try_make_handle<Handle>();
  if (!object) {
    kLog.error("[%s_create] failed reason=allocation_failed", Handle::kName);
    return QAVRA_ERROR_RESOURCE_EXHAUSTED;
  }
  if (const QavraError error = object->enter_runtime()) return error;
  try {
    add_live_handle(object.get(), object);
  } catch (const std::bad_alloc&) {
    object->destroy();
    kLog.error("[%s_create] failed reason=allocation_failed", Handle::kName);
    return QAVRA_ERROR_RESOURCE_EXHAUSTED;
  }
  *out = object.get();
  kLog.info("[%s_create] done %s=%p", Handle::kName, Handle::kRole, *out);
  return QAVRA_ERROR_OK;
}

template <typename Handle>
void destroy_object(Handle* handle) {
  if (!handle) return kLog.info("[%s_destroy] skipped reason=%s_null", Handle::kName, Handle::kRole);
  kLog.info("[%s_destroy] start %s=%p", Handle::kName, Handle::kRole, handle);
  const std::shared_ptr<Handle> object = live_handle(handle);
  if (!object) {
    return kLog.warn("[%s_destroy] skipped reason=%s_destroyed %s=%p", Handle::kName, Handle::kRole, Handle::kRole,
                     handle);
  }
  exception_barrier([&] { object->destroy(); });
  end_live_handle(handle);
  kLog.info("[%s_destroy] done", Handle::kName);
}

/// Runs `action()` while the object of the handle is kept alive, even if an observer destroys it meanwhile. A destroyed
/// handle gets ALREADY_DESTROYED; a null one is passed on, for the action to refuse in its own words.
template <typename Handle, typename Action>
QavraError with_live(Handle* handle, Action action) {
  return exception_barrier([&]() -> QavraError {
    const std::shared_ptr<Handle> object = live_handle(handle);
    if (handle && !object) {
      kLog.warn("[%s] failed reason=%s_destroyed %s=%p", Handle::kName, Handle::kRole, Handle::kRole, handle);
      return QAVRA_ERROR_ALREADY_DESTROYED;
    }
    return action();
  });
}

/// Calls a member function of a handle, which stays alive for it even if an observer destroys it meanwhile.
template <typename Handle, typename Method, typename... Arguments>
QavraError call(Handle* handle, Method method, Arguments... arguments) {
  if (!handle) return QAVRA_ERROR_INVALID_ARGUMENT;
  return with_live(handle, [&]() -> QavraError {
    if constexpr (std::is_void_v<decltype((handle->*method)(arguments...))>) {
      (handle->*method)(arguments...);
      return QAVRA_ERROR_OK;
    } else {
      return (handle->*method)(arguments...);
    }
  });
}

}  // namespace qavra::facade
