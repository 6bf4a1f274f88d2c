#include "signal/web_socket.h"

#include <utility>

#include "base/log.h"
#include "wire/signal_message.h"

namespace qavra::rtc {
namespace {

constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kPingPeriod{10};
constexpr std::chrono::seconds kPongLimit{25};
constexpr std::chrono::milliseconds kCloseLimit{500};

gboolean system_trusts(SoupMessage* request, GTlsCertificate* certificate, GTlsCertificateFlags, void*) {
  const GObjectPtr<GTlsDatabase> roots(g_tls_backend_get_default_database(g_tls_backend_get_default()));
  const GObjectPtr<GSocketConnectable> identity(
      g_network_address_new(g_uri_get_host(soup_message_get_uri(request)), 0));
  return roots &&
         g_tls_database_verify_chain(roots.get(), certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                     identity.get(), nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr) == 0;
}

}  // namespace

std::shared_ptr<WebSocket> WebSocket::connect(const Target& target, Handlers handlers) {
  auto socket = std::make_shared<WebSocket>(std::move(handlers));
  socket->start(target);
  loop().admit(socket);
  return socket;
}

void WebSocket::send(const std::string& text) {
  if (is_open()) soup_websocket_connection_send_text(connection_.get(), text.c_str());
}

void WebSocket::close() {
  if (std::exchange(closing_, true)) return;
  if (!connection_) return g_cancellable_cancel(cancellable_.get());
  release_later(kCloseLimit);
  if (is_open()) {
    soup_websocket_connection_close(connection_.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  }
}

void WebSocket::start(const Target& target) {
  // No proxy, like the requests that yield the address. libsoup would use one even for loopback.
  session_.reset(soup_session_new_with_options("proxy-resolver", nullptr, nullptr));
  soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_WEBSOCKET_EXTENSION_MANAGER);
  request_.reset(soup_message_new(SOUP_METHOD_GET, target.url.c_str()));
  soup_message_add_flags(request_.get(), SOUP_MESSAGE_NO_REDIRECT);
  soup_message_headers_replace(soup_message_get_request_headers(request_.get()), "Authorization",
                               ("Bearer " + target.bearer_token).c_str());
  if (!target.ca_file.empty()) trust_also(target.ca_file);

  timer_.after(kConnectLimit, [this] { g_cancellable_cancel(cancellable_.get()); });
  soup_session_websocket_connect_async(
      session_.get(), request_.get(), nullptr, nullptr, G_PRIORITY_DEFAULT, cancellable_.get(),
      [](GObject*, GAsyncResult* result, void* self) { static_cast<WebSocket*>(self)->on_connected(result); }, this);
}

// A session has one set of roots. The file goes first, because the system's take long to load.
void WebSocket::trust_also(const std::string& ca_file) {
  GErrorSlot error;
  const GText path(g_canonicalize_filename(ca_file.c_str(), nullptr));
  const GObjectPtr<GTlsDatabase> roots(g_tls_file_database_new(path.get(), error.out()));
  if (!roots) return log_warning("[signal] cannot read %s: %s", path.get(), error.message());
  soup_session_set_tls_database(session_.get(), roots.get());
  connect_signal(request_.get(), "accept-certificate", system_trusts, nullptr);
}

void WebSocket::on_connected(GAsyncResult* result) {
  GErrorSlot error;
  connection_.reset(soup_session_websocket_connect_finish(session_.get(), result, error.out()));
  if (!connection_) {
    const guint status = soup_message_get_status(request_.get());
    if (status >= SOUP_STATUS_MULTIPLE_CHOICES) {
      return lose("refused with HTTP status " + std::to_string(status));
    }
    return lose(g_cancellable_is_cancelled(cancellable_.get()) ? "no answer" : error.message());
  }
  if (closing_) return release_later({});
  watch_connection();
  handlers_.on_open();
}

void WebSocket::watch_connection() {
  SoupWebsocketConnection* connection = connection_.get();
  soup_websocket_connection_set_max_incoming_payload_size(connection, SignalMessage::kMaxSize);
  soup_websocket_connection_set_keepalive_interval(connection, kPingPeriod.count());
  connect_signal(
      connection, "message",
      [](SoupWebsocketConnection*, gint, GBytes* frame, WebSocket* self) {
        gsize size = 0;
        const auto* text = static_cast<const char*>(g_bytes_get_data(frame, &size));
        if (!self->closing_) self->handlers_.on_text({text, size});
      },
      this);
  connect_signal(
      connection, "pong", [](SoupWebsocketConnection*, GBytes*, WebSocket* self) { self->heard_pong_ = true; }, this);
  connect_signal(
      connection, "closed", [](SoupWebsocketConnection*, WebSocket* self) { self->lose("closed by the server"); },
      this);
  timer_.every(kPongLimit, [this] {
    if (!std::exchange(heard_pong_, false)) lose("the server has gone silent");
  });
}

void WebSocket::lose(const std::string& reason) {
  release_later({});
  if (!std::exchange(closing_, true)) handlers_.on_lost(reason);
}

void WebSocket::release_later(std::chrono::milliseconds delay) {
  timer_.after(delay, [this] {
    if (connection_) disconnect_signals(connection_.get(), this);
    connection_.reset();
    request_.reset();
    session_.reset();
    timer_.stop();
    loop().dismiss(*this);
  });
}

bool WebSocket::is_open() const {
  return connection_ && soup_websocket_connection_get_state(connection_.get()) == SOUP_WEBSOCKET_STATE_OPEN;
}

}  // namespace qavra::rtc
