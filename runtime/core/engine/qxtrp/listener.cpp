/*
 * Takes incoming calls by registering with the library's signalling and passing a session that
 * opens with a call event on to take_incoming_call. A listener is made, bound to an address and a
 * device, then started with qxtrp_listen, which reads what the bind stored. Options other than
 * thread sharing go into one flags word, which the library gets at the listen or, once there is a
 * handle, straight away. The record owns itself through `self` until qxtrp_close, so its raw
 * pointer can serve as the callback context.
 */
#include <string_view>
#include <utility>

#include "engine/qxtrp/qxtrp_impl.h"
#include "engine/text.h"

namespace qavra::engine {
namespace {

/// A field of the flags word that the listener registers with.
struct FlagField {
  unsigned shift;
  // Not shifted: `set` moves it into place.
  unsigned mask;

  // Clears the field, then writes the value cut to the mask, so an oversized value cannot spill
  // into its neighbours. With flags 0b00011, device type 5 gives 0b10111, and 9 is cut to 1 and
  // gives 0b00111.
  void set(uint16_t& flags, int value) const {
    flags = static_cast<uint16_t>((flags & ~(mask << shift)) | (static_cast<unsigned>(value) & mask) << shift);
  }
};

constexpr FlagField kBit0Field{0, 0b1};
constexpr FlagField kWakeupField{1, 0b1};
constexpr FlagField kDeviceTypeField{2, 0b111};

void on_new_session(webrtc_signal_session* session, void* context, const char* name,
                    const webrtc_signal_event_data* event) {
  qxtrp_log(kPluginMilestone, "QXTRP: [LISTEN] Event: %s\n", name);
  if (std::string_view(name) != WEBRTC_SIGNAL_CALL) {
    return qxtrp_log(kPluginError, "QXTRP: [LISTEN] Unexpected event before session rebind: %s\n", name);
  }
  // `self` is still set here, because qxtrp_close lets go of it only after webrtc_signal_close has
  // returned.
  guarded([&] { take_incoming_call(static_cast<qxtrp_listener*>(context)->self, session, event); });
}

}  // namespace

qxtrp_listener* qxtrp_listener_new(int /*max_connections*/) {
  if (!require_factory()) return nullptr;
  const auto listener = std::make_shared<qxtrp_listener>();
  // This cycle keeps the record alive once the local share ends; qxtrp_close breaks it.
  listener->self = listener;
  return listener.get();
}

void qxtrp_listener_set_opt(qxtrp_listener* listener, ListenerOption option, int value) {
  if (!listener) return;
  switch (option) {
    case ListenerOption::kShareThread: listener->share_thread = static_cast<uint8_t>(value); break;
    case ListenerOption::kDeviceType: kDeviceTypeField.set(listener->flags, value); break;
    case ListenerOption::kWakeup: kWakeupField.set(listener->flags, value); break;
    case ListenerOption::kFlagBit0: kBit0Field.set(listener->flags, value); break;
  }
  qxtrp_log(kPluginDetail, "QXTRP: listener_set_opt opt=%d value=%d device_type=%u share_thread=%d\n",
            static_cast<int>(option), value, listener->flags, listener->share_thread);
  if (listener->handle) rtc.webrtc_signal_set_device_type(listener->handle, listener->flags);
}

int qxtrp_listener_bind(qxtrp_listener* listener, const char* signal_address, const char* signal_token,
                        const char* device_id, qxtrp_accept_callback callback, void* value) {
  if (!listener || !signal_address || !device_id) {
    qxtrp_log(kPluginError, "QXTRP: listener_bind invalid parameters\n");
    return QXTRP_E_FAILED;
  }
  listener->on_accept = {callback, value};
  const int result = guarded<int>(QXTRP_E_FAILED, [&] {
    listener->device_id = device_id;
    listener->signal_address = signal_address;
    // A null token leaves the optional as it was, since a std::string cannot be built from null.
    if (signal_token) listener->signal_token = signal_token;
    return 0;
  });
  if (result != 0) qxtrp_log(kPluginError, "QXTRP: listener_bind memory allocation failed\n");
  return result;
}

int qxtrp_listen(qxtrp_listener* listener) {
  if (!listener) return QXTRP_E_FAILED;
  listener->handle = rtc.webrtc_signal_listen(listener->signal_address.c_str(), c_str_or_null(listener->signal_token),
                                              listener->device_id.c_str(), listener->flags, on_new_session, listener,
                                              rtc.webrtc_get_internal_rtc_thread());
  if (!listener->handle) {
    qxtrp_log(kPluginError, "QXTRP: Failed to create signal listener\n");
    return QXTRP_E_FAILED;
  }
  qxtrp_log(kPluginMilestone, "QXTRP: Listening on device %s\n", listener->device_id.c_str());
  return 0;
}

void qxtrp_close(qxtrp_listener* listener, qxtrp_finish_callback finish, void* context) {
  if (!listener) return;
  listener->closed = true;
  if (listener->handle) {
    // When this returns, on_new_session is not running and never will again.
    rtc.webrtc_signal_close(std::exchange(listener->handle, nullptr), finish, context);
  } else if (finish) {
    finish(context);
  }
  // Taken out only after the close, since on_new_session reads `self`. The record goes at the
  // closing brace, unless calls still being answered hold shares.
  const auto own_share = std::move(listener->self);
}

}  // namespace qavra::engine
