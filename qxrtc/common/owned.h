#pragma once

#include <glib-object.h>

#include <memory>

/// Owners of objects that C libraries hand out.
namespace qavra::rtc {

template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* object) const {
    Release(object);
  }
};

template <typename T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

template <typename T>
using GObjectPtr = Owned<T, g_object_unref>;
using GText = Owned<char, g_free>;

template <typename T>
GObjectPtr<T> retain(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

/// Receives the error of one GLib call.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() { g_clear_error(&error_); }

  GError** out() { return &error_; }
  const char* message() const { return error_ ? error_->message : "unknown error"; }

 private:
  GError* error_ = nullptr;
};

/// Connects a function or a lambda without captures; it gets `data` as its last argument.
template <typename Handler>
void connect_signal(void* object, const char* signal, Handler handler, void* data) {
  g_signal_connect_data(object, signal, reinterpret_cast<GCallback>(+handler), data, nullptr, GConnectFlags{});
}

inline void disconnect_signals(void* object, void* data) {
  g_signal_handlers_disconnect_matched(object, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
}

}  // namespace qavra::rtc
