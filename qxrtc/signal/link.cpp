/*
 * Runs the WebSocket that carries signalling messages, on behalf of the links derived from this
 * class. Outgoing messages are checked on the caller's thread and posted to the loop, where the
 * socket lives. What the socket reports comes back through the derived link's hooks.
 */
#include "signal/link.h"

#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "wire/text.h"

namespace qavra::rtc {
namespace {

constexpr std::size_t kMaxUrlLength = 2048;
constexpr std::size_t kMaxTokenLength = 1024;

bool is_secure_url(const std::string& url) {
  if (!url.starts_with("wss://") || !is_token(url, kMaxUrlLength)) return false;
  const Owned<GUri, g_uri_unref> uri(g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  return host && *host;
}

}  // namespace

std::optional<WebSocket::Target> signal_target(const std::string& address, const char* role,
                                               const std::string& device_id, const std::string& token) {
  // Escaped so that an id cannot end the parameter: a&b becomes a%26b.
  const GText device(g_uri_escape_string(device_id.c_str(), nullptr, /*allow_utf8=*/false));
  const std::string url = address + '/' + role + "?device=" + device.get();
  if (!is_secure_url(url) || !(token.empty() || is_token(token, kMaxTokenLength))) {
    log_error("[signal] the address is not a wss:// URL, or the token is malformed");
    return std::nullopt;
  }
  const char* ca_file = std::getenv("QAVRA_CA_FILE");
  return WebSocket::Target{url, token, ca_file ? ca_file : ""};
}

// WEBRTC_OK means queued, not sent: if the socket is dropped before the posted task runs, so is
// the message.
int32_t Link::send(const SignalMessage& message) {
  std::string text = format_signal_message(message);
  if (text.size() > SignalMessage::kMaxSize || !g_utf8_validate(text.c_str(), -1, nullptr)) {
    return WEBRTC_ERROR_INVALID_ARGUMENT;
  }
  if (!open_) return WEBRTC_ERROR_CLOSED;
  loop().post([self = shared_from_this(), text = std::move(text)] {
    if (self->socket_) self->socket_->send(text);
  });
  return WEBRTC_OK;
}

// The link and its socket keep each other alive until `disconnect`.
void Link::connect() {
  const auto self = shared_from_this();
  const auto opened = [self] {
    // Goes first, since overrides of on_open send at once and send refuses while this is false.
    self->open_ = true;
    self->on_open();
  };
  const auto received = [self](std::string_view text) {
    if (const auto message = parse_signal_message(text)) return self->on_message(*message);
    log_warning("[signal] dropped a malformed message of %zu bytes", text.size());
  };
  const auto lost = [self](const std::string& reason) {
    self->disconnect();
    self->on_lost(reason);
  };
  socket_ = WebSocket::connect(target_, {opened, received, lost});
}

void Link::disconnect() {
  open_ = false;
  // Emptied before the close, so that a nested or second call finds nothing left to close.
  if (const auto socket = std::exchange(socket_, nullptr)) socket->close();
}

}  // namespace qavra::rtc
