#pragma once

#include <libsoup/soup.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "cloud/tls_server.h"
#include "common/owned.h"
#include "wire/json.h"

namespace qavra::cloud {

/// Why a request is turned down. The HTTP status is the code's first three digits.
struct Refusal {
  int code;
  const char* message;
};

inline constexpr Refusal kMalformedRequest{40000, "the body is not the JSON object that this route takes"};

struct Request {
  std::string path;
  std::string query;
  /// The server as the client named it: "host" or "host:port".
  std::string authority;
  std::string authorization;
  std::string body;

  /// What follows `scheme` and a space in the Authorization header.
  std::optional<std::string_view> credentials(std::string_view scheme) const;
};

/// The `data` of a successful reply, or the refusal.
using Outcome = std::variant<rtc::Json, Refusal>;

/// What the server keeps for a WebSocket peer that does not read. Links times this bounds the memory that such peers
/// can take.
inline constexpr std::size_t kMaxUnreadBytes = 1 << 20;

/// Sends `text` on a WebSocket that the server opened. A peer that has more than kMaxUnreadBytes waiting for it gets
/// nothing more: its link is closed (SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION) and ends at once; false then.
bool send_text(SoupWebsocketConnection* connection, const std::string& text);

/// HTTPS and WSS on one port, on the default GLib context. It never blocks on a client, and it bounds what each may
/// hold: the size of a body, the time for a request, the silence of a WebSocket.
class HttpsServer {
 public:
  using PostHandler = std::function<Outcome(const Request&)>;

  struct SocketHandler {
    std::function<std::optional<Refusal>(const Request&)> admit;
    /// The connection is borrowed; take a reference to keep it.
    std::function<void(const Request&, SoupWebsocketConnection*)> on_open;
  };

  /// Both throw on failure. `listen` returns the port, which is news when 0 was asked for.
  HttpsServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer();
  std::uint16_t listen(const std::string& address, std::uint16_t port);

  void on_post(const std::string& path, PostHandler handler);
  void on_socket(const std::string& path, SocketHandler handler);

 private:
  void accept_next();
  void accept(GSocketConnection* connection);
  void screen(SoupServerMessage* message);
  std::optional<Refusal> check(SoupServerMessage* message) const;
  void answer(SoupServerMessage* message);
  void upgrade(SoupServerMessage* message);
  void open_socket(SoupServerMessage* message, Request request);

  TlsServer tls_;
  rtc::GObjectPtr<SoupServer> server_;
  rtc::GObjectPtr<GSocketListener> listener_;
  /// While accepting fails, as it does when the descriptors run out: the timer that tries again.
  guint retry_ = 0;
  bool accepting_ = false;
  bool failing_ = false;
  std::map<std::string, PostHandler> posts_;
  std::map<std::string, SocketHandler> sockets_;
};

}  // namespace qavra::cloud
