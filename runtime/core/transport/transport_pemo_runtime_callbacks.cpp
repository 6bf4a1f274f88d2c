/*
 * Takes the engine's callbacks, finds the connection or service each one belongs to, and calls the
 * application's slot while counted in in_flight and behind an exception barrier. Frames go through
 * receive(), which counts them before dispatching; control requests go through receive_control(),
 * which carries the slot's answer back to the engine. A connection can end with an error report, a
 * disconnected report or both, so those two callbacks use the state stored under state_mutex to
 * tell the application once. Reports for an accepted connection find it only after accept() has
 * added it to the Registry.
 */
#include "transport/transport_pemo_runtime_callbacks.h"

#include "foundation/clock.h"
#include "foundation/exception_barrier.h"
#include "transport/adapter.h"
#include "transport/engine_options.h"
#include "transport/engine_status.h"
#include "transport/logs.h"
#include "transport/receive_summary.h"
#include "transport/registry.h"

namespace qavra::transport::transport_pemo_runtime_internal {
namespace {

using namespace engine;
using Slots = QavraTransportConnCallbacks;

// In microseconds, so 5 ms. A media slot that takes this long is logged even when tracing is off.
constexpr std::int64_t kSlowCallbackUs = 5000;

/// Runs a report for a connection, counted as in flight. False if there is no such connection.
template <typename Report>
bool report_to(const ConnectionRef& connection, Report report) {
  if (!connection) return false;
  // The pin lasts until the report has returned, so whoever waits on in_flight also waits for the
  // application's callback.
  const auto pin = connection->in_flight.enter();
  exception_barrier([&] { report(*connection); });
  // Says that the connection was found, not that the report went well: one that ended in an
  // exception gives true as well.
  return true;
}

template <typename Report>
bool report_to(EngineHandle handle, Report report) {
  return report_to(Registry::instance().find(handle), report);
}

/// Runs a report for the active service, which its stop waits for. False if there is none.
template <typename Report>
bool report_to_service(Report report) {
  const ServiceRef service = Registry::instance().active_service();
  if (!service) return false;
  const auto pin = service->in_flight.enter();
  // The pin is empty once a stop has closed in_flight. The report is then dropped, and the caller
  // is told the same as if there were no service.
  if (pin) exception_barrier([&] { report(*service); });
  return static_cast<bool>(pin);
}

// The service

QavraTransportSystemEvent translate_event(int raw_event) {
  // Every code other than these two counts as stopped, an unknown one included.
  if (raw_event == QAVRA_EVENT_STARTED) return QAVRA_TRANSPORT_SYSTEM_EVENT_STARTED;
  return raw_event == QAVRA_EVENT_REDIRECT ? QAVRA_TRANSPORT_SYSTEM_EVENT_REDIRECT
                                           : QAVRA_TRANSPORT_SYSTEM_EVENT_STOPPED;
}

void pemo_on_event(int raw_event, const void* data, int length) {
  kLog.info("[pemo_on_event] start raw_event=%d len=%d", raw_event, length);
  const auto report = [&](QavraTransportConnService& service) {
    const QavraTransportConnServiceObserver& slots = service.observer;
    const QavraTransportSystemEvent event = translate_event(raw_event);
    kLog.info("[pemo_on_event] translated_event=%d", event);
    // Started and stopped go to their own slot first and then to on_event as well; a redirect has
    // on_event alone.
    if (event == QAVRA_TRANSPORT_SYSTEM_EVENT_STARTED && slots.on_started)
      slots.on_started(&service, service.user_data);
    if (event == QAVRA_TRANSPORT_SYSTEM_EVENT_STOPPED && slots.on_stopped)
      slots.on_stopped(&service, service.user_data);
    // The slot above may have stopped the service.
    if (slots.on_event && service.in_flight.enter()) {
      slots.on_event(&service, event, data, static_cast<std::size_t>(length), service.user_data);
    }
    kLog.info("[pemo_on_event] done translated_event=%d", event);
  };
  // Tested first, so during a client-only start the event does not reach a service even if one is
  // active. The warning gives the same reason in both cases.
  if (starting_client_only() || !report_to_service(report)) {
    kLog.warn("[pemo_on_event] skipped reason=no_active_service raw_event=%d", raw_event);
  }
}

// Wraps the engine's handle in a new connection and offers it to the active service. If nobody
// takes it, the connection is destroyed again.
void accept(EngineHandle handle) {
  const ConnectionRef connection = create_connection();
  if (!connection) {
    kLog.error("[pemo_on_conn_accepted] failed reason=alloc_runtime conn=%p", handle);
    // There is no object to own the handle, so it is closed at once.
    QaVraDisconnect(handle);
    return;
  }
  // These fields are set without state_mutex, so this must stay before Registry::add, after which
  // other reports can find the connection.
  connection->state = QAVRA_TRANSPORT_CONN_STATE_CONNECTED;
  connection->engine_handle = handle;
  connection->send_buffer_used = QaVraGetSendBufferUsed(handle);
  Registry::instance().add(handle, connection);

  // Stays false when there is no active service, when its stop has closed in_flight, and when
  // on_connected is empty.
  bool handed_over = false;
  report_to_service([&](QavraTransportConnService& service) {
    // Set before the slot runs: if the slot throws, the application has already seen the handle,
    // and the connection must not be destroyed below.
    handed_over = service.observer.on_connected != nullptr;
    if (handed_over) service.observer.on_connected(&service, connection.get(), service.user_data);
  });
  if (!handed_over) destroy_connection(connection);
  kLog.info("[pemo_on_conn_accepted] done conn=%p runtime=%p", handle, connection.get());
}

void pemo_on_conn_accepted(EngineHandle handle) {
  kLog.info("[pemo_on_conn_accepted] start conn=%p", handle);
  const CallbackScope scope;
  exception_barrier([&] { accept(handle); });
}

// The end of a connection

void pemo_on_conn_error(EngineHandle handle, int code) {
  kLog.warn("[pemo_on_conn_error] conn=%p error=%d", handle, code);
  const bool found = report_to(handle, [&](Connection& connection) {
    const QavraError error = qavra_transport_internal_pemo_map_status(code);
    // Held over both the change of state and the notification, so that no other callback of this
    // connection comes between them. notify_connection_state takes it a second time on the same
    // thread.
    const std::lock_guard turn(connection.dispatch_mutex);
    std::unique_lock lock(connection.state_mutex);
    // On a connected, idle connection this gives closing_locally=0, notify=1, clean_up=1. During a
    // local disconnect it gives 1, 0, 0, and the end is left to pemo_on_disconnected. A second
    // remote error gives 0, 0, 0: it replaces the stored error but is not reported.
    const bool closing_locally = connection.disconnect_in_flight && connection.local_close;
    const bool notify = !closing_locally && connection.state != QAVRA_TRANSPORT_CONN_STATE_DISCONNECTED;
    const bool clean_up = !connection.disconnect_in_flight && !connection.backend_disconnected;
    if (!closing_locally) connection.mark_disconnected_locked(error);
    // Marked under the same lock that made the decision, so a second error cannot start another
    // cleanup.
    if (clean_up) connection.begin_disconnect_locked(false);
    // Must come before the notification, which locks state_mutex itself.
    lock.unlock();

    kLog.info("[pemo_on_conn_error] stored_error=%d runtime=%p notify=%d cleanup=%d local_inflight=%d", error,
              &connection, notify, clean_up, closing_locally);
    if (clean_up) start_remote_disconnect_cleanup(connection.shared_from_this(), handle, error);
    if (notify) connection.notify_connection_state(QAVRA_TRANSPORT_CONN_STATE_DISCONNECTED, error);
  });
  if (!found && transport_media_trace_enabled())
    kLog.warn("[pemo_on_conn_error] skipped reason=runtime_not_found conn=%p", handle);
}

void pemo_on_disconnected(EngineHandle handle) {
  kLog.info("[pemo_on_disconnected] conn=%p", handle);
  report_to(Registry::instance().find_even_if_forgotten(handle), [&](Connection& connection) {
    // The turn is taken first, so that a disconnect woken below can wait for the report too.
    const std::lock_guard turn(connection.dispatch_mutex);
    std::unique_lock lock(connection.state_mutex);
    const bool local = connection.disconnect_in_flight && connection.local_close;
    // True when pemo_on_conn_error has stored and reported the end already. A local close is never
    // skipped, because pemo_on_conn_error stays silent during one and this is then the report the
    // application gets.
    const bool reported_already = !local && connection.state == QAVRA_TRANSPORT_CONN_STATE_DISCONNECTED;
    // Reads the stored error, so it has to come before mark_disconnected_locked overwrites it.
    const QavraError error = map_disconnect_error(local, !local, connection.error);
    if (!reported_already) connection.mark_disconnected_locked(error);
    // Needed even when the report is skipped, since a thread may be waiting on disconnect_cv.
    connection.finish_disconnect_locked();
    lock.unlock();

    Registry::instance().remove(handle);
    if (reported_already) {
      kLog.info("[pemo_on_disconnected] skip_notify reason=remote_error_already_reported runtime=%p error=%d",
                &connection, error);
    } else {
      connection.notify_connection_state(QAVRA_TRANSPORT_CONN_STATE_DISCONNECTED, error);
    }
  });
}

// Frames

/// Counts and traces a frame, and hands it to `deliver(connection, slots, user_data, trace)`, which says whether a slot
/// took it.
template <typename Deliver>
void receive(ReceiveSummary& summary, EngineHandle handle, const QAVRAFRAMEINFO* info, void* payload, Deliver deliver) {
  if (!info) {
    // There is one throttle for each Deliver type this template is used with, not one for all
    // frames.
    static LogThrottle throttle;
    if (const auto count = throttle.tick()) {
      kLog.warn("[pemo_on_media] skipped reason=frame_info_null conn=%p payload=%p kind=%s count=%llu", handle, payload,
                summary.kind(), *count);
    }
    return;
  }
  // Counted before the connection is looked up, so the summary includes frames whose handle is
  // unknown.
  summary.count(handle, *info, runtime_monotonic_time_ms());

  // Read once, so that the log lines of one frame agree even if the setting changes meanwhile.
  const bool trace = transport_media_trace_enabled();
  if (trace) {
    kLog.info("[pemo_on_media] recv conn=%p media=%u stream=%u flags=%u len=%u ts=%llu kind=%s", handle, info->media,
              info->stream_id, info->flags, info->length, ull{info->ts}, summary.kind());
  }
  report_to(handle, [&](Connection& connection) {
    // dispatch() passes a copy of the slots, so callbacks replaced while this frame is being
    // delivered take effect from the next one. Its result is what `deliver` returned.
    const bool delivered = connection.dispatch(
        [&](const Slots& slots, void* user_data) { return deliver(connection, slots, user_data, trace); });
    if (delivered && trace) {
      kLog.info("[pemo_on_media] delivered kind=%s runtime=%p stream=%u len=%u", summary.kind(), &connection,
                info->stream_id, info->length);
    }
  });
}

// The member pointer picks the slot, and Frame is deduced from it, so audio and video share this
// body.
template <typename Frame>
void receive_media(ReceiveSummary& summary, void (*Slots::*slot)(QavraTransportConn*, const Frame*, void*),
                   EngineHandle handle, const QAVRAFRAMEINFO* info, void* payload) {
  receive(summary, handle, info, payload, [&](Connection& connection, const Slots& slots, void* user_data, bool trace) {
    if (!(slots.*slot)) return false;
    // The frame is a local that carries the engine's payload pointer uncopied. A slot that wants
    // to keep either must copy it before it returns.
    const Frame frame{{info->stream_id, info->media, info->flags, 0, info->ts, info->length}, payload};
    if (trace) {
      kLog.info("[pemo_on_media] dispatch_start kind=%s runtime=%p stream=%u len=%u", summary.kind(), &connection,
                info->stream_id, info->length);
    }
    const std::int64_t start_us = monotonic_time_us();
    (slots.*slot)(&connection, &frame, user_data);
    // With tracing off, a slot that took 4999 us is not logged and one that took 5000 us is.
    if (const std::int64_t elapsed_us = monotonic_time_us() - start_us; trace || elapsed_us >= kSlowCallbackUs) {
      kLog.info("[pemo_on_media] dispatch_done kind=%s runtime=%p stream=%u len=%u elapsed_us=%llu", summary.kind(),
                &connection, info->stream_id, info->length, static_cast<ull>(elapsed_us));
    }
    return true;
  });
}

void pemo_on_audio(EngineHandle handle, const QAVRAFRAMEINFO* info, void* payload) {
  // One summary for all connections, kept from call to call.
  static constinit ReceiveSummary summary("audio");
  receive_media(summary, &Slots::on_audio_frame, handle, info, payload);
}

void pemo_on_video(EngineHandle handle, const QAVRAFRAMEINFO* info, void* payload) {
  static constinit ReceiveSummary summary("video");
  receive_media(summary, &Slots::on_video_frame, handle, info, payload);
}

void pemo_on_message(EngineHandle handle, const QAVRAFRAMEINFO* info, void* payload) {
  static constinit ReceiveSummary summary("message");
  // Messages are not timed as media frames are, so a slow slot leaves no line here.
  receive(summary, handle, info, payload, [&](Connection& connection, const Slots& slots, void* user_data, bool) {
    if (!slots.on_stream_message) return false;
    const QavraTransportStreamMessage message{info->stream_id, info->media,  info->flags, 0,
                                              info->ts,        info->length, payload};
    slots.on_stream_message(&connection, &message, user_data);
    return true;
  });
}

// Commands and control requests

void pemo_on_command(EngineHandle handle, uint32_t word, const void* data, uint32_t length) {
  kLog.info("[pemo_on_command] conn=%p cmd=0x%08X len=%u", handle, word, length);
  report_to(handle, [&](Connection& connection) {
    // A null pointer is accepted with length 0, so a command without a payload still goes through.
    // With length 8 it would promise the slot bytes that are not there.
    if (!data && length != 0) {
      return kLog.warn("[pemo_on_command] skipped reason=null_payload runtime=%p cmd=0x%08X len=%u", &connection, word,
                       length);
    }
    connection.dispatch([&](const Slots& slots, void* user_data) {
      if (!slots.on_command)
        return kLog.warn("[pemo_on_command] skipped reason=no_observer runtime=%p cmd=0x%08X", &connection, word);
      const QavraTransportCommand command{word, data, length};
      kLog.info("[pemo_on_command] dispatch_start runtime=%p cmd=0x%08X len=%u", &connection, word, length);
      slots.on_command(&connection, &command, user_data);
      kLog.info("[pemo_on_command] dispatch_done runtime=%p cmd=0x%08X len=%u", &connection, word, length);
    });
  });
}

/// Gives what the slot returned, or 0.
template <typename Result>
int receive_control(const char* name, Result (*Slots::*slot)(QavraTransportConn*, uint8_t, void*), EngineHandle handle,
                    uint8_t stream_id) {
  kLog.info("[%s] start conn=%p stream_id=%u", name, handle, stream_id);
  // The engine gets this 0 both for an unknown handle and for an empty slot; only the log tells
  // them apart.
  int result = 0;
  const bool found = report_to(handle, [&](Connection& connection) {
    connection.dispatch([&](const Slots& slots, void* user_data) {
      const auto callback = slots.*slot;
      // Chosen at compile time, because the result of a void slot cannot be assigned to `result`.
      if constexpr (std::is_void_v<Result>) {
        if (callback) callback(&connection, stream_id, user_data);
        kLog.info("[%s] done runtime=%p callback=%d", name, &connection, callback != nullptr);
      } else {
        if (callback) result = callback(&connection, stream_id, user_data);
        kLog.info("[%s] done runtime=%p callback=%d result=%d", name, &connection, callback != nullptr, result);
      }
    });
  });
  if (!found) kLog.warn("[%s] skipped reason=runtime_not_found conn=%p", name, handle);
  return result;
}

void pemo_on_request_key_frame(EngineHandle handle, uint8_t stream_id) {
  // __func__ has to be taken here to put this callback's name in the log; inside receive_control
  // it would give that function's name.
  receive_control(__func__, &Slots::on_request_key_frame, handle, stream_id);
}

int pemo_on_subscribe_video(EngineHandle handle, uint8_t stream_id) {
  return receive_control(__func__, &Slots::on_subscribe_video, handle, stream_id);
}

void pemo_on_unsubscribe_video(EngineHandle handle, uint8_t stream_id) {
  receive_control(__func__, &Slots::on_unsubscribe_video, handle, stream_id);
}

int pemo_on_subscribe_audio(EngineHandle handle, uint8_t stream_id) {
  return receive_control(__func__, &Slots::on_subscribe_audio, handle, stream_id);
}

void pemo_on_unsubscribe_audio(EngineHandle handle, uint8_t stream_id) {
  receive_control(__func__, &Slots::on_unsubscribe_audio, handle, stream_id);
}

}  // namespace

// Filled by position, so the order must match the members of QAVRACALLBACKS. Several entries have
// the same type, such as the video and audio subscribe callbacks, and swapping them would still
// compile.
constinit const QAVRACALLBACKS kEngineCallbacks{
    pemo_on_event,
    pemo_on_conn_accepted,
    pemo_on_conn_error,
    pemo_on_disconnected,
    pemo_on_audio,
    pemo_on_video,
    pemo_on_message,
    pemo_on_command,
    pemo_on_request_key_frame,
    pemo_on_subscribe_video,
    pemo_on_unsubscribe_video,
    pemo_on_subscribe_audio,
    pemo_on_unsubscribe_audio,
};

void pemo_log_callback(const char* text, uint32_t length) {
  // The text need not end in a null character: the precision stops the output after `length`
  // bytes, so "hello world" with length 5 logs "hello".
  if (text && length != 0) kLog.info("%.*s", static_cast<int>(length), text);
}

}  // namespace qavra::transport::transport_pemo_runtime_internal
