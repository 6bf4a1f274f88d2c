#include "cloud/https_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "cloud/log.h"
#include "common/bounded_web_socket.h"
#include "wire/signal_message.h"
#include "wire/text.h"

namespace qavra::cloud {
namespace {

using rtc::GObjectPtr;
using rtc::Json;

constexpr goffset kMaxBodySize = 16 * 1024;
constexpr guint kRequestSeconds = 10;
constexpr guint kPingSeconds = 10;
constexpr guint kSilenceSeconds = 35;
constexpr int kBacklog = 1024;
// The listening socket stays ready while accepting fails, so trying again at once would only spin.
constexpr guint kAcceptRetryMs = 100;
// Set on the listener while the server that accepts from it lives.
constexpr char kServerKey[] = "qavra-server";
constexpr int kCodesPerStatus = 100;
// Set on a connection's remote address, the one object that its socket and its messages share.
constexpr char kUpgradedKey[] = "qavra-upgraded";
constexpr char kSecuredKey[] = "qavra-secured";
// Set on a WebSocket that the server opened.
constexpr char kUnreadKey[] = "qavra-unread";
// A refusal made before the body is read goes out at once, and the connection ends this long after, unread: time for
// the reply to reach a client that is still sending.
constexpr guint kRefusedLingerMs = 1000;

constexpr Refusal kUnknownRoute{40400, "no such route"};
constexpr Refusal kWrongMethod{40500, "this route takes POST"};
constexpr Refusal kLengthRequired{41100, "the body needs a Content-Length"};
constexpr Refusal kBodyTooLarge{41300, "the body is larger than 16 KiB"};
constexpr Refusal kLengthsDiffer{40000, "the body has two lengths"};
constexpr Refusal kBadLength{40000, "the body's length is not a number"};
constexpr Refusal kTwoCredentials{40000, "the request has two Authorization headers"};

Request read_request(SoupServerMessage* message) {
  GUri* uri = soup_server_message_get_uri(message);
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  return {.path = g_uri_get_path(uri),
          .query = or_empty(g_uri_get_query(uri)),
          .authority = or_empty(soup_message_headers_get_one(headers, "Host")),
          .authorization = or_empty(soup_message_headers_get_one(headers, "Authorization"))};
}

std::string read_body(SoupServerMessage* message) {
  const SoupMessageBody* body = soup_server_message_get_request_body(message);
  return body->data ? std::string(body->data, static_cast<std::size_t>(body->length)) : "";
}

void reply(SoupServerMessage* message, guint status, const Json& body) {
  const std::string text = body.dump();
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "Connection", "close");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, text.data(), text.size());
}

guint status_of(const Refusal& refusal) { return static_cast<guint>(refusal.code / kCodesPerStatus); }

Json body_of(const Refusal& refusal) {
  return Json::object().set("code", refusal.code).set("message", refusal.message);
}

void log_refusal(SoupServerMessage* message, const Refusal& refusal) {
  log_line("[refused] client=%s code=%d %s", or_empty(soup_server_message_get_remote_host(message)), refusal.code,
           refusal.message);
}

void refuse(SoupServerMessage* message, const Refusal& refusal) {
  log_refusal(message, refusal);
  reply(message, status_of(refusal), body_of(refusal));
}

// SoupServer would read all of the body before it wrote a refusal, however large the body and however early the
// refusal. So the connection is taken from it, the refusal written as SoupServer would write it, and the connection
// closed with the body unread.
void refuse_at_once(SoupServerMessage* message, const Refusal& refusal) {
  log_refusal(message, refusal);
  const std::string body = body_of(refusal).dump();
  const guint status = status_of(refusal);
  auto* text = new std::string("HTTP/1.1 " + std::to_string(status) + ' ' + soup_status_get_phrase(status) +
                               "\r\nConnection: close\r\nCache-Control: no-store\r\nContent-Type: application/json\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
  // The message is not to be touched after this.
  GIOStream* stream = soup_server_message_steal_connection(message);
  const auto written = [](GObject* output, GAsyncResult* result, void* data) {
    const std::unique_ptr<std::string> sent(static_cast<std::string*>(data));
    g_output_stream_write_all_finish(G_OUTPUT_STREAM(output), result, nullptr, nullptr);
  };
  g_output_stream_write_all_async(g_io_stream_get_output_stream(stream), text->data(), text->size(), G_PRIORITY_DEFAULT,
                                  nullptr, written, text);
  const auto close = [](void* data) -> gboolean {
    const GObjectPtr<GIOStream> closing(static_cast<GIOStream*>(data));
    g_io_stream_close(closing.get(), nullptr, nullptr);
    return G_SOURCE_REMOVE;
  };
  g_timeout_add(kRefusedLingerMs, close, stream);
}

std::size_t count_headers(SoupMessageHeaders* headers, const char* name) {
  std::pair<const char*, std::size_t> counted{name, 0};
  soup_message_headers_foreach(
      headers,
      [](const char* header, const char*, void* data) {
        auto& [wanted, count] = *static_cast<std::pair<const char*, std::size_t>*>(data);
        if (g_ascii_strcasecmp(header, wanted) == 0) ++count;
      },
      &counted);
  return counted.second;
}

/// libsoup joins repeated headers with commas, reads as much of a body as the first length says, and takes a length
/// such as "-1" for 2^64 - 1, a body that it keeps reading into memory.
std::optional<Refusal> check_length(SoupMessageHeaders* headers) {
  const char* list = soup_message_headers_get_list(headers, "Content-Length");
  if (!list) return std::nullopt;
  std::string lengths = list;
  std::erase_if(lengths, [](char c) { return c == ' ' || c == '\t'; });
  const auto pieces = rtc::split(lengths, ',');
  if (std::ranges::adjacent_find(pieces, std::ranges::not_equal_to{}) != pieces.end()) return kLengthsDiffer;
  if (pieces.empty()) return kBadLength;
  const std::string_view length = pieces.front();
  std::uint64_t size = 0;
  const auto [end, failure] = std::from_chars(length.data(), length.data() + length.size(), size);
  if (failure == std::errc::result_out_of_range) return kBodyTooLarge;
  if (failure != std::errc{} || end != length.data() + length.size()) return kBadLength;
  if (size > kMaxBodySize) return kBodyTooLarge;
  return std::nullopt;
}

std::optional<Refusal> check_headers(SoupServerMessage* message) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  if (count_headers(headers, "Authorization") > 1) return kTwoCredentials;
  if (soup_message_headers_get_one(headers, "Transfer-Encoding")) return kLengthRequired;
  return check_length(headers);
}

// What a WebSocket peer has yet to read: what was sent to it, less what has gone out to its socket since the link
// opened. Pongs and pings go out unaccounted; they only make it seem less.
struct Unread {
  explicit Unread(GIOStream* stream) : secured(rtc::retain(stream)), start(TlsServer::bytes_written(stream)) {}

  std::uint64_t bytes() const {
    const std::uint64_t out = TlsServer::bytes_written(secured.get()) - start;
    return sent > out ? sent - out : 0;
  }

  GObjectPtr<GIOStream> secured;
  std::uint64_t start;
  std::uint64_t sent = 0;
};

// An unmasked frame, as a server sends it.
std::size_t frame_size(std::size_t payload) {
  constexpr std::size_t kShortest = 126, kMedium = 65536;
  return payload + (payload < kShortest ? 2 : payload < kMedium ? 4 : 10);
}

// However slowly a client drips its handshake or its request, it is cut off on time.
void limit_request_time(GSocket* socket, GSocketAddress* remote) {
  struct Client {
    GObjectPtr<GSocket> socket;
    GObjectPtr<GSocketAddress> remote;
  };
  const auto expire = [](void* data) -> gboolean {
    const std::unique_ptr<Client> client(static_cast<Client*>(data));
    if (!g_object_get_data(G_OBJECT(client->remote.get()), kUpgradedKey)) {
      g_socket_shutdown(client->socket.get(), /*read=*/true, /*write=*/true, nullptr);
    }
    return G_SOURCE_REMOVE;
  };
  g_timeout_add_seconds(kRequestSeconds, expire, new Client{rtc::retain(socket), rtc::retain(remote)});
}

}  // namespace

bool send_text(SoupWebsocketConnection* connection, const std::string& text) {
  if (soup_websocket_connection_get_state(connection) != SOUP_WEBSOCKET_STATE_OPEN) return false;
  auto& unread = *static_cast<Unread*>(g_object_get_data(G_OBJECT(connection), kUnreadKey));
  const std::size_t frame = frame_size(text.size());
  if (unread.bytes() + frame > kMaxUnreadBytes) {
    log_line("[closed] a peer left more than %zu bytes unread", kMaxUnreadBytes);
    soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "the peer reads too slowly");
    // What is queued for it is dropped at once, rather than once the close has timed out.
    TlsServer::end(unread.secured.get());
    return false;
  }
  unread.sent += frame;
  soup_websocket_connection_send_text(connection, text.c_str());
  return true;
}

std::optional<std::string_view> Request::credentials(std::string_view scheme) const {
  std::string_view rest = authorization;
  if (!rtc::consume(rest, scheme) || !rtc::consume(rest, " ")) return std::nullopt;
  return rest;
}

HttpsServer::HttpsServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : tls_(certificate, key), server_(soup_server_new(nullptr, nullptr)), listener_(g_socket_listener_new()) {
  rtc::connect_signal(
      server_.get(), "request-started",
      [](SoupServer*, SoupServerMessage* started, HttpsServer* server) {
        rtc::connect_signal(
            started, "got-headers", [](SoupServerMessage* message, HttpsServer* self) { self->screen(message); },
            server);
      },
      this);
  g_object_set_data(G_OBJECT(listener_.get()), kServerKey, this);
}

HttpsServer::~HttpsServer() {
  g_object_set_data(G_OBJECT(listener_.get()), kServerKey, nullptr);
  g_socket_listener_close(listener_.get());
  if (retry_ != 0) g_source_remove(retry_);
}

std::uint16_t HttpsServer::listen(const std::string& address, std::uint16_t port) {
  const GObjectPtr<GSocketAddress> wanted(g_inet_socket_address_new_from_string(address.c_str(), port));
  if (!wanted) throw std::runtime_error(address + " is not an IP address");
  GSocketListener* listener = listener_.get();
  g_socket_listener_set_backlog(listener, kBacklog);
  rtc::GErrorSlot error;
  GSocketAddress* bound = nullptr;
  if (!g_socket_listener_add_address(listener, wanted.get(), G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr,
                                     &bound, error.out())) {
    throw std::runtime_error(error.message());
  }
  // One accept at a time serves every address listened on.
  if (!std::exchange(accepting_, true)) accept_next();
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(GObjectPtr<GSocketAddress>(bound).get()));
}

void HttpsServer::on_post(const std::string& path, PostHandler handler) {
  posts_.emplace(path, std::move(handler));
  soup_server_add_handler(
      server_.get(), path.c_str(),
      [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, void* self) {
        static_cast<HttpsServer*>(self)->answer(message);
      },
      this, nullptr);
}

// SoupServer could upgrade by itself, but then the connection would read the frames before anything could bound
// their messages.
void HttpsServer::on_socket(const std::string& path, SocketHandler handler) {
  sockets_.emplace(path, std::move(handler));
  soup_server_add_handler(
      server_.get(), path.c_str(),
      [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, void* self) {
        static_cast<HttpsServer*>(self)->upgrade(message);
      },
      this, nullptr);
}

// GSocketService would accept again at once after a failure: while the descriptors are out, at full speed, with a
// warning each time.
void HttpsServer::accept_next() {
  const auto accepted = [](GObject* source, GAsyncResult* result, void*) {
    GError* failure = nullptr;
    const GObjectPtr<GSocketConnection> connection(
        g_socket_listener_accept_finish(G_SOCKET_LISTENER(source), result, nullptr, &failure));
    const rtc::Owned<GError, g_error_free> error(failure);
    auto* self = static_cast<HttpsServer*>(g_object_get_data(source, kServerKey));
    if (!self) return;
    if (connection) {
      if (std::exchange(self->failing_, false)) log_line("[accepting] clients again");
      self->accept(connection.get());
      return self->accept_next();
    }
    // The client that could not be taken waits in the backlog, and is taken once a descriptor is free.
    if (!std::exchange(self->failing_, true)) {
      log_line("[busy] cannot accept a client (%s); trying again every %u ms", error->message, kAcceptRetryMs);
    }
    self->retry_ = g_timeout_add(
        kAcceptRetryMs,
        [](void* data) -> gboolean {
          auto* server = static_cast<HttpsServer*>(data);
          server->retry_ = 0;
          server->accept_next();
          return G_SOURCE_REMOVE;
        },
        self);
  };
  g_socket_listener_accept_async(listener_.get(), nullptr, accepted, nullptr);
}

// SoupServer could listen by itself, but it puts no time limit on a client.
void HttpsServer::accept(GSocketConnection* connection) {
  GSocket* socket = g_socket_connection_get_socket(connection);
  const std::shared_ptr local = GObjectPtr<GSocketAddress>(g_socket_get_local_address(socket, nullptr));
  const std::shared_ptr remote = GObjectPtr<GSocketAddress>(g_socket_get_remote_address(socket, nullptr));
  if (!local || !remote) return;
  g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  g_socket_set_timeout(socket, kSilenceSeconds);
  limit_request_time(socket, remote.get());
  tls_.accept(connection, [this, local, remote](GIOStream* secured) {
    g_object_set_data_full(G_OBJECT(remote.get()), kSecuredKey, g_object_ref(secured), g_object_unref);
    soup_server_accept_iostream(server_.get(), secured, local.get(), remote.get(), nullptr);
  });
}

// Runs before the body is read. A message refused here reaches no handler.
void HttpsServer::screen(SoupServerMessage* message) {
  if (const auto refusal = check(message)) refuse_at_once(message, *refusal);
}

std::optional<Refusal> HttpsServer::check(SoupServerMessage* message) const {
  const Request request = read_request(message);
  if (const auto refusal = check_headers(message)) return refusal;
  if (const auto socket = sockets_.find(request.path); socket != sockets_.end()) return socket->second.admit(request);
  if (!posts_.contains(request.path)) return kUnknownRoute;
  if (soup_server_message_get_method(message) != SOUP_METHOD_POST) return kWrongMethod;
  return std::nullopt;
}

void HttpsServer::answer(SoupServerMessage* message) {
  Request request = read_request(message);
  request.body = read_body(message);
  const auto route = posts_.find(request.path);
  Outcome outcome = route == posts_.end() ? kUnknownRoute : route->second(request);
  if (const auto* refusal = std::get_if<Refusal>(&outcome)) return refuse(message, *refusal);
  reply(
      message, SOUP_STATUS_OK,
      Json::object().set("code", std::int64_t{0}).set("message", "ok").set("data", std::get<Json>(std::move(outcome))));
}

// Answers the handshake, or refuses it as SoupServer would, and opens the socket once the answer is out.
void HttpsServer::upgrade(SoupServerMessage* message) {
  if (!soup_websocket_server_process_handshake(message, nullptr, nullptr, nullptr, nullptr)) {
    return soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection", "close");
  }
  struct Upgrade {
    HttpsServer* server;
    Request request;
  };
  g_signal_connect_data(
      message, "wrote-informational", G_CALLBACK(+[](SoupServerMessage* upgraded, Upgrade* pending) {
        pending->server->open_socket(upgraded, pending->request);
      }),
      new Upgrade{this, read_request(message)}, [](void* pending, GClosure*) { delete static_cast<Upgrade*>(pending); },
      GConnectFlags{});
}

void HttpsServer::open_socket(SoupServerMessage* message, Request request) {
  const auto route = sockets_.find(request.path);
  if (route == sockets_.end()) return;
  g_object_set_data(G_OBJECT(soup_server_message_get_remote_address(message)), kUpgradedKey, this);
  const rtc::Owned<GUri, g_uri_unref> uri(g_uri_ref(soup_server_message_get_uri(message)));
  auto* secured = static_cast<GIOStream*>(
      g_object_get_data(G_OBJECT(soup_server_message_get_remote_address(message)), kSecuredKey));
  // The message is not to be touched after this.
  const GObjectPtr<GIOStream> stream(soup_server_message_steal_connection(message));
  const auto connection = rtc::open_bounded_web_socket(stream.get(), uri.get(), SOUP_WEBSOCKET_CONNECTION_SERVER,
                                                       rtc::SignalMessage::kMaxSize);
  soup_websocket_connection_set_keepalive_interval(connection.get(), kPingSeconds);
  g_object_set_data_full(G_OBJECT(connection.get()), kUnreadKey, new Unread(secured),
                         [](void* unread) { delete static_cast<Unread*>(unread); });
  route->second.on_open(request, connection.get());
}

}  // namespace qavra::cloud
