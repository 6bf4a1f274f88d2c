/*
 * Runs one WebSocket from the upgrade request to its release, driven by libsoup signals and a
 * timer. The path goes from connect through start to on_upgraded, which takes the connection,
 * hooks its signals and reports the opening. Both close and lose set closing_, which silences the
 * handlers, and every ending goes through release_later, which frees the parts and leaves the
 * loop.
 */
#include "signal/web_socket.h"

#include <utility>

namespace qavra::rtc {
namespace {

constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kPingPeriod{10};
constexpr std::chrono::seconds kPongLimit{25};
constexpr std::chrono::milliseconds kCloseLimit{500};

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
  // Also covers a close after a loss, as lose sets the same flag.
  if (std::exchange(closing_, true)) return;
  // The upgrade is still under way. If its failure then reaches on_upgraded, lose releases the
  // object but finds closing_ set and stays quiet.
  if (!connection_) return upgrade_->cancel();
  // Set up before the close handshake, so a server that never answers it cannot keep the object
  // alive. The "closed" signal asks for release without delay.
  release_later(kCloseLimit);
  if (is_open()) {
    soup_websocket_connection_close(connection_.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  }
}

void WebSocket::start(const Target& target) {
  upgrade_.emplace(target, std::bind_front(&WebSocket::on_upgraded, this));
  timer_.after(kConnectLimit, [this] { upgrade_->cancel(); });
}

void WebSocket::on_upgraded(Upgrade::Connection connection, const std::string& failure) {
  connection_ = std::move(connection);
  if (!connection_) return lose(failure);
  // close came before the upgrade finished, so the connection is dropped without on_open.
  if (closing_) return release_later({});
  watch_connection();
  handlers_.on_open();
}

void WebSocket::watch_connection() {
  SoupWebsocketConnection* connection = connection_.get();
  soup_websocket_connection_set_keepalive_interval(connection, kPingPeriod.count());
  connect_signal(
      connection, "message",
      [](SoupWebsocketConnection*, gint, GBytes* frame, WebSocket* self) {
        gsize size = 0;
        const auto* text = static_cast<const char*>(g_bytes_get_data(frame, &size));
        // The view points into the frame, so a handler that keeps the text must copy it.
        if (!self->closing_) self->handlers_.on_text({text, size});
      },
      this);
  connect_signal(
      connection, "pong", [](SoupWebsocketConnection*, GBytes*, WebSocket* self) { self->heard_pong_ = true; }, this);
  // A fault, such as a message that is too large: the connection closes after it, but the link is lost now. It has
  // the time of an orderly close to say why.
  connect_signal(
      connection, "error",
      [](SoupWebsocketConnection*, GError* error, WebSocket* self) { self->lose(error->message, kCloseLimit); }, this);
  connect_signal(
      connection, "closed", [](SoupWebsocketConnection*, WebSocket* self) { self->lose("closed by the server"); },
      this);
  // Each check needs a pong since the one before. With a ping every 10 s and a check every 25 s, a
  // silent server is noticed 25 to 50 s after its last pong.
  timer_.every(kPongLimit, [this] {
    if (!std::exchange(heard_pong_, false)) lose("the server has gone silent");
  });
}

// May run twice for one failure, first on "error" and then on "closed"; only the first reason is
// reported.
void WebSocket::lose(const std::string& reason, std::chrono::milliseconds release_delay) {
  release_later(release_delay);
  if (!std::exchange(closing_, true)) handlers_.on_lost(reason);
}

void WebSocket::release_later(std::chrono::milliseconds delay) {
  timer_.after(delay, [this] {
    // The signals hold a bare pointer to this object, so they go before the connection does. The
    // dismissal comes last because it may drop the last reference.
    if (connection_) disconnect_signals(connection_.get(), this);
    connection_.reset();
    upgrade_.reset();
    timer_.stop();
    loop().dismiss(*this);
  });
}

bool WebSocket::is_open() const {
  return connection_ && soup_websocket_connection_get_state(connection_.get()) == SOUP_WEBSOCKET_STATE_OPEN;
}

}  // namespace qavra::rtc
