/*
 * Puts a metering filter between a stream and the SoupWebsocketConnection that reads it. Bytes go
 * from the stream beneath into Guard::held, the meter decides how many at its front are admitted,
 * and read_guarded hands out just those. Once the meter reports an excess, reading beneath stops,
 * refuse runs from an idle source to emit the error and close, and the input ends at end_time.
 * Writes and closes go straight to the stream beneath. is_readable, create_source and read_guarded
 * must agree on these states, or a reader would wait for the wrong thing.
 */
#include "common/bounded_web_socket.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/type_module.h"
#include "wire/web_socket_frames.h"

namespace qavra::rtc {
namespace {

// Past a limit the guard reads no further, so the peer soon has to stop sending. After this time for the close to go
// out, the stream ends as though the peer had gone, rather than waiting for a close that it cannot read.
constexpr gint64 kCloseGraceUs = 500'000;

// State of one guarded input, made by open_bounded_web_socket and deleted when its
// QavraMessageGuard is finalized. Copying is ruled out because GLib tracks a weak reference by its
// address and the context reference is released once.
struct Guard {
  explicit Guard(std::size_t max_message_size) : meter(max_message_size) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() {
    g_weak_ref_clear(&connection);
    g_main_context_unref(context);
  }

  MessageMeter meter;
  /// Read, but not yet given out: first what the meter has let through, then the start of a head.
  std::vector<std::uint8_t> held;
  std::size_t admitted = 0;
  /// When, once past a limit, the stream ends; on the monotonic clock.
  gint64 end_time = 0;
  // Weak, because the connection holds the stream that holds this guard; a strong reference would
  // close a cycle.
  GWeakRef connection{};
  GMainContext* context = g_main_context_ref_thread_default();
};

}  // namespace
}  // namespace qavra::rtc

// The connection's input: it passes on the bytes of the stream beneath while their messages keep within the limits,
// and then nothing more, nor does it read any more.
G_DECLARE_FINAL_TYPE(QavraMessageGuard, qavra_message_guard, QAVRA, MESSAGE_GUARD, GFilterInputStream)
struct _QavraMessageGuard {
  GFilterInputStream parent;
  qavra::rtc::Guard* guard;
};

// A GIOStream that reads through the guard, and writes to and closes the stream beneath.
G_DECLARE_FINAL_TYPE(QavraGuardedStream, qavra_guarded_stream, QAVRA, GUARDED_STREAM, GIOStream)
struct _QavraGuardedStream {
  GIOStream parent;
  GIOStream* base;
  GInputStream* input;
};

namespace qavra::rtc {
namespace {

GInputStream* base_of(QavraMessageGuard* self) {
  return g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(self));
}

// On the context that reads the connection, but outside of its read.
gboolean refuse(void* data) {
  Guard& guard = *QAVRA_MESSAGE_GUARD(data)->guard;
  // A strong reference, or null if the connection is gone; it keeps the object alive while signal
  // handlers run.
  const GObjectPtr<SoupWebsocketConnection> connection(
      static_cast<SoupWebsocketConnection*>(g_weak_ref_get(&guard.connection)));
  const auto is_open = [&] {
    return soup_websocket_connection_get_state(connection.get()) == SOUP_WEBSOCKET_STATE_OPEN;
  };
  if (!connection || !is_open()) return G_SOURCE_REMOVE;
  const Owned<GError, g_error_free> error(
      g_error_new_literal(SOUP_WEBSOCKET_ERROR, guard.meter.close_code(), guard.meter.excess()));
  g_signal_emit_by_name(connection.get(), "error", error.get());
  // An error handler may have closed the connection already, so the state is asked again.
  if (is_open()) soup_websocket_connection_close(connection.get(), guard.meter.close_code(), nullptr);
  return G_SOURCE_REMOVE;
}

void refuse_later(QavraMessageGuard* self) {
  const Owned<GSource, g_source_unref> source(g_idle_source_new());
  // The source owns a reference to self, which therefore outlives the wait even if the connection
  // lets go of it first.
  g_source_set_callback(source.get(), refuse, g_object_ref(self), g_object_unref);
  g_source_attach(source.get(), self->guard->context);
}

// Answers a read past the limit: 0, the end of the stream, once end_time has come. Before that it
// is an error, which for a non-blocking read is WOULD_BLOCK, so that the reader tries again rather
// than failing.
gssize stopped(const Guard& guard, bool blocking, GError** error) {
  if (g_get_monotonic_time() >= guard.end_time) return 0;
  g_set_error_literal(error, G_IO_ERROR, blocking ? G_IO_ERROR_MESSAGE_TOO_LARGE : G_IO_ERROR_WOULD_BLOCK,
                      guard.meter.excess());
  return -1;
}

gssize read_guarded(QavraMessageGuard* self, void* buffer, gsize count, bool blocking, GCancellable* cancellable,
                    GError** error) {
  Guard& guard = *self->guard;
  // Repeats when what was read admits nothing, as with part of a head; returning 0 then would mean
  // the end of the stream.
  while (guard.admitted == 0) {
    if (guard.meter.excess()) return stopped(guard, blocking, error);
    const std::size_t kept = guard.held.size();
    // New bytes are appended to the kept ones, so the meter sees a split head from its start. With
    // 3 bytes kept and a count of 1024 the buffer grows to 1027, and a read of 10 shrinks it to
    // 13; a failed read leaves the 3.
    guard.held.resize(kept + std::max<gsize>(count, 1));
    const gssize read = g_pollable_stream_read(base_of(self), guard.held.data() + kept, guard.held.size() - kept,
                                               blocking, cancellable, error);
    guard.held.resize(kept + std::max<gssize>(read, 0));
    if (read <= 0) {
      // At the end, the start of a head goes nowhere.
      if (read == 0) guard.held.clear();
      return read;
    }
    guard.admitted = guard.meter.admit(guard.held, MessageMeter::Clock::now());
    if (guard.meter.excess()) {
      // Drops what the meter did not admit. Bytes admitted before the limit are still given out,
      // and the read after them ends up in stopped.
      guard.held.resize(guard.admitted);
      guard.end_time = g_get_monotonic_time() + kCloseGraceUs;
      refuse_later(self);
    }
  }
  // With 100 bytes admitted and a count of 60, 60 go out and 40 stay for the next read, which
  // takes them without touching the stream beneath.
  const std::size_t given = std::min(count, guard.admitted);
  std::memcpy(buffer, guard.held.data(), given);
  guard.held.erase(guard.held.begin(), guard.held.begin() + static_cast<std::ptrdiff_t>(given));
  guard.admitted -= given;
  return static_cast<gssize>(given);
}

gboolean is_readable(GPollableInputStream* stream) {
  const Guard& guard = *QAVRA_MESSAGE_GUARD(stream)->guard;
  // Admitted bytes come first, as in read_guarded: the stream beneath does not know of them and
  // might not become readable again.
  if (guard.admitted > 0) return TRUE;
  if (guard.meter.excess()) return g_get_monotonic_time() >= guard.end_time;
  return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(base_of(QAVRA_MESSAGE_GUARD(stream))));
}

GSource* create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  const Guard& guard = *QAVRA_MESSAGE_GUARD(stream)->guard;
  // The wait matches is_readable: at once for admitted bytes, until end_time past a limit, else on
  // the stream beneath. Microseconds become whole milliseconds, so 400'900 left gives 400, and a
  // time already past gives 0. The source returned below keeps its own reference to this one.
  const Owned<GSource, g_source_unref> waits_for(
      guard.admitted > 0     ? g_timeout_source_new(0)
      : guard.meter.excess() ? g_timeout_source_new(static_cast<guint>(
                                   std::max<gint64>(guard.end_time - g_get_monotonic_time(), 0) / 1000))
                             : g_pollable_input_stream_create_source(
                                   G_POLLABLE_INPUT_STREAM(base_of(QAVRA_MESSAGE_GUARD(stream))), nullptr));
  return g_pollable_source_new_full(stream, waits_for.get(), cancellable);
}

}  // namespace
}  // namespace qavra::rtc

static void qavra_message_guard_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = [](GPollableInputStream* self) {
    return g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(qavra::rtc::base_of(QAVRA_MESSAGE_GUARD(self))));
  };
  iface->is_readable = qavra::rtc::is_readable;
  iface->create_source = qavra::rtc::create_source;
  iface->read_nonblocking = [](GPollableInputStream* self, void* buffer, gsize count, GError** error) {
    return qavra::rtc::read_guarded(QAVRA_MESSAGE_GUARD(self), buffer, count, false, nullptr, error);
  };
}

G_DEFINE_TYPE_WITH_CODE(
    QavraMessageGuard, qavra_message_guard, G_TYPE_FILTER_INPUT_STREAM,
    (qavra::rtc::add_module_interface<GPollableInputStreamInterface, qavra_message_guard_pollable_init>(
        g_define_type_id, G_TYPE_POLLABLE_INPUT_STREAM)))

static void qavra_message_guard_init(QavraMessageGuard*) {}

static void qavra_message_guard_class_init(QavraMessageGuardClass* type) {
  G_OBJECT_CLASS(type)->finalize = [](GObject* object) {
    delete QAVRA_MESSAGE_GUARD(object)->guard;
    G_OBJECT_CLASS(qavra_message_guard_parent_class)->finalize(object);
  };
  G_INPUT_STREAM_CLASS(type)->read_fn = [](GInputStream* self, void* buffer, gsize count, GCancellable* cancellable,
                                           GError** error) {
    return qavra::rtc::read_guarded(QAVRA_MESSAGE_GUARD(self), buffer, count, true, cancellable, error);
  };
}

G_DEFINE_TYPE(QavraGuardedStream, qavra_guarded_stream, G_TYPE_IO_STREAM)

static void qavra_guarded_stream_init(QavraGuardedStream*) {}

static void qavra_guarded_stream_class_init(QavraGuardedStreamClass* type) {
  // The references go here and not in dispose, as GIOStream closes itself on dispose and close_fn
  // still needs base.
  G_OBJECT_CLASS(type)->finalize = [](GObject* object) {
    QavraGuardedStream* self = QAVRA_GUARDED_STREAM(object);
    g_clear_object(&self->input);
    g_clear_object(&self->base);
    G_OBJECT_CLASS(qavra_guarded_stream_parent_class)->finalize(object);
  };
  GIOStreamClass* stream = G_IO_STREAM_CLASS(type);
  stream->get_input_stream = [](GIOStream* self) { return QAVRA_GUARDED_STREAM(self)->input; };
  stream->get_output_stream = [](GIOStream* self) {
    return g_io_stream_get_output_stream(QAVRA_GUARDED_STREAM(self)->base);
  };
  stream->close_fn = [](GIOStream* self, GCancellable* cancellable, GError** error) {
    return g_io_stream_close(QAVRA_GUARDED_STREAM(self)->base, cancellable, error);
  };
  stream->close_async = [](GIOStream* self, int priority, GCancellable* cancellable, GAsyncReadyCallback callback,
                           void* data) {
    // The task travels as user data through the close of the stream beneath; this hands it the
    // result and then drops the reference from g_task_new. g_task_return_error takes ownership of
    // the error.
    const auto closed = [](GObject* base, GAsyncResult* result, void* task) {
      GError* error = nullptr;
      if (g_io_stream_close_finish(G_IO_STREAM(base), result, &error)) {
        g_task_return_boolean(G_TASK(task), TRUE);
      } else {
        g_task_return_error(G_TASK(task), error);
      }
      g_object_unref(task);
    };
    g_io_stream_close_async(QAVRA_GUARDED_STREAM(self)->base, priority, cancellable, closed,
                            g_task_new(self, cancellable, callback, data));
  };
  stream->close_finish = [](GIOStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
  };
}

namespace qavra::rtc {

GObjectPtr<SoupWebsocketConnection> open_bounded_web_socket(GIOStream* stream, GUri* uri,
                                                            SoupWebsocketConnectionType type,
                                                            std::size_t max_message_size) {
  auto* input = static_cast<QavraMessageGuard*>(
      g_object_new(qavra_message_guard_get_type(), "base-stream", g_io_stream_get_input_stream(stream), nullptr));
  input->guard = new Guard(max_message_size);
  const GObjectPtr<QavraGuardedStream> guarded(
      static_cast<QavraGuardedStream*>(g_object_new(qavra_guarded_stream_get_type(), nullptr)));
  // The new stream takes its own reference to the caller's stream, but takes over the one to input
  // that g_object_new returned.
  guarded->base = static_cast<GIOStream*>(g_object_ref(stream));
  guarded->input = G_INPUT_STREAM(input);

  GObjectPtr<SoupWebsocketConnection> connection(
      soup_websocket_connection_new(G_IO_STREAM(guarded.get()), uri, type, nullptr, nullptr, nullptr));
  soup_websocket_connection_set_max_incoming_payload_size(connection.get(), max_message_size);
  g_weak_ref_set(&input->guard->connection, connection.get());
  return connection;
}

}  // namespace qavra::rtc
