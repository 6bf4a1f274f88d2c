/*
 * Starts listeners and outgoing calls, and passes the application's answers and candidates to
 * their sessions. webrtc_init must come first, then webrtc_signal_init, which sets the flag that
 * each new listener or call checks. Objects are reached through handle tables, so a stale handle
 * is reported and not followed. Closing ends with the `finished` callback, which a running loop
 * gets behind the tasks already queued there.
 */
#include "api/boundary.h"
#include "base/immortal.h"
#include "common/random.h"
#include "signal/listener.h"
#include "signal/outgoing_call.h"
#include "wire/text.h"

using namespace qavra::rtc;

namespace {

constexpr std::size_t kCallIdBytes = 12;
constexpr std::size_t kAppIdSuffixBytes = 6;

auto& listeners() { return immortal<HandleTable<webrtc_signal_listener, Listener>>(); }

bool can_signal(const webrtc_rtc_thread* thread) {
  // NULL stands for the internal thread; a handle to anything else is refused, since there is only
  // one loop.
  return immortal<LibraryState>().signalling && (!thread || thread == webrtc_get_internal_rtc_thread());
}

}  // namespace

int32_t webrtc_signal_init(void) {
  return exception_barrier([]() -> int32_t {
    LibraryState& state = immortal<LibraryState>();
    if (state.queue_limit == 0) return WEBRTC_ERROR_INVALID_STATE;
    // Loads the TLS module now, so that the first call does not wait for it. Not in the background: loading reads the
    // environment, which a host that is starting up may be about to change.
    if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) {
      // Only logged: signalling is still switched on, and the call succeeds.
      log_error("[signal] GLib has no TLS support: install glib-networking");
    }
    state.signalling = true;
    return WEBRTC_OK;
  });
}

// Stops new listeners and calls only; those that exist keep their handles and are not closed here.
void webrtc_signal_uninit(void) { immortal<LibraryState>().signalling = false; }

int32_t webrtc_signal_set_callback_type(int32_t type) {
  return type == WEBRTC_SIGNAL_CALLBACK_ON_RTC_THREAD ? WEBRTC_OK : WEBRTC_ERROR_INVALID_ARGUMENT;
}

webrtc_signal_listener* webrtc_signal_listen(const char* address, const char* token, const char* device_id,
                                             uint16_t flags, webrtc_signal_callback callback, void* context,
                                             webrtc_rtc_thread* thread) {
  return exception_barrier([&]() -> webrtc_signal_listener* {
    // A NULL token is allowed and becomes an empty one, unlike the address, the device id and the
    // callback.
    if (!can_signal(thread) || !address || !device_id || !callback) return nullptr;
    auto target = signal_target(address, "listen", device_id, or_empty(token));
    if (!target) return nullptr;
    const auto listener =
        std::make_shared<Listener>(std::move(*target), device_id, flags, SignalHandler{callback, context});
    // The table shares ownership, so the listener outlives this function and can be found by the
    // time it starts.
    webrtc_signal_listener* handle = listeners().add(listener);
    listener->start();
    return handle;
  });
}

int32_t webrtc_signal_set_device_type(webrtc_signal_listener* listener, uint16_t flags) {
  return with_object(listeners(), listener, [&](Listener& object) -> int32_t {
    object.set_flags(flags);
    return WEBRTC_OK;
  });
}

void webrtc_signal_close(webrtc_signal_listener* listener, webrtc_finished_callback finished, void* context) {
  // The order matters: the lookup needs the handle, and `finished` is posted after close has
  // returned. It is posted even when the handle names nothing, so the caller gets its notice
  // either way.
  with_object(listeners(), listener, [](Listener& object) { object.close(); });
  listeners().remove(listener);
  exception_barrier([&] { loop().post_finished(finished, context); });
}

webrtc_signal_session* webrtc_signal_call(const char* address, const char* token, const char* app_id,
                                          const char* peer_id, const char* offer, webrtc_signal_callback callback,
                                          void* context, uint32_t timeout_ms, uint16_t call_value, uint8_t debug,
                                          webrtc_rtc_thread* thread) {
  return exception_barrier([&]() -> webrtc_signal_session* {
    if (!can_signal(thread) || !address || !peer_id || !offer ||
        !is_token(or_empty(app_id), SignalMessage::kMaxIdLength)) {
      return nullptr;
    }
    auto target = signal_target(address, "call", peer_id, or_empty(token));
    if (!target) return nullptr;
    SignalMessage call{.type = SignalMessage::Type::kCall,
                       .call_id = random_hex(kCallIdBytes),
                       .text = offer,
                       .from = app_id,
                       .timeout_ms = timeout_ms ? timeout_ms : SignalMessage::kDefaultTimeoutMs};
    // `call_value` and `debug` are used in this line only and do not change the call.
    log_info("[call %s] peer=%s call_value=%d debug=%d", call.call_id.c_str(), peer_id, call_value, debug);
    return OutgoingCall::place(std::move(*target), std::move(call), peer_id, {callback, context});
  });
}

int32_t webrtc_signal_send_answer(webrtc_signal_session* session, const char* answer) {
  return with_object(sessions(), session, [&](Session& object) -> int32_t {
    return answer ? object.send_answer(answer) : WEBRTC_ERROR_INVALID_ARGUMENT;
  });
}

int32_t webrtc_signal_send_candidates(webrtc_signal_session* session, const char* const* candidates, int32_t count) {
  return with_object(sessions(), session, [&](Session& object) -> int32_t {
    if (!candidates || count < 0) return WEBRTC_ERROR_INVALID_ARGUMENT;
    // Sends in order and stops at the first error without taking anything back: for {"a", NULL,
    // "b"}, "a" is handed to the session, the call gives WEBRTC_ERROR_INVALID_ARGUMENT and "b" is
    // not looked at. A count of 0 succeeds.
    for (const char* candidate : std::span(candidates, static_cast<std::size_t>(count))) {
      if (!candidate) return WEBRTC_ERROR_INVALID_ARGUMENT;
      if (const int32_t error = object.send_candidate(candidate)) return error;
    }
    return WEBRTC_OK;
  });
}

int32_t webrtc_session_set_callback(webrtc_signal_session* session, webrtc_signal_callback callback, void* context) {
  return with_object(sessions(), session, [&](Session& object) -> int32_t {
    object.set_handler({callback, context});
    return WEBRTC_OK;
  });
}

const char* webrtc_session_get_callid(webrtc_signal_session* session) {
  return with_object(sessions(), session, [](Session& object) { return object.call_id().c_str(); });
}

void webrtc_session_report_p2p_link_success(webrtc_signal_session* session) {
  with_object(sessions(), session, [](Session& object) { object.report_link_success(); });
}

void webrtc_session_report_data_channel_created(webrtc_signal_session* session, const char* label) {
  with_object(sessions(), session, [&](Session& object) {
    // The report ends in the log; the session gives only its call id.
    log_info("[call %s] channel label=%s", object.call_id().c_str(), or_empty(label));
  });
}

void webrtc_session_close(webrtc_signal_session* session, webrtc_finished_callback finished, void* context) {
  with_object(sessions(), session, [](Session& object) { object.close(); });
  // Outside the lookup, so `finished` is posted for a stale session too.
  exception_barrier([&] { loop().post_finished(finished, context); });
}

int32_t webrtc_generate_enhanced_appid(const char* app_id, char* buffer, size_t capacity) {
  return exception_barrier([&]() -> int32_t {
    if (!app_id) return WEBRTC_ERROR_INVALID_ARGUMENT;
    // The parentheses make a std::string first; without them `app_id + '-'` would move the pointer
    // by the character's code. An id of "shop" becomes "shop-" and the random digits.
    const int32_t length = copy_text(app_id + ('-' + random_hex(kAppIdSuffixBytes)), buffer, capacity);
    return length < 0 ? length : WEBRTC_OK;
  });
}
