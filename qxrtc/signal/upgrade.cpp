#include "signal/upgrade.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>

#include "base/log.h"
#include "common/bounded_web_socket.h"
#include "common/random.h"
#include "wire/signal_message.h"
#include "wire/text.h"

namespace qavra::rtc {
namespace {

constexpr guint16 kDefaultPort = 443;
constexpr std::size_t kMaxResponseSize = 8192;
constexpr std::size_t kSha1Size = 20;
// Twice the largest message of the protocol. A server that relays a message near the limit may write it a little
// longer; that message is then dropped alone, rather than with the link and every call on it.
constexpr std::size_t kMaxIncomingSize = 2 * SignalMessage::kMaxSize;

// RFC 6455, section 4.1.
constexpr std::size_t kNonceSize = 16;
constexpr char kAcceptSuffix[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Section 5.2: a final ping frame, masked, with nothing to mask.
constexpr std::uint8_t kEmptyPing[] = {0x89, 0x80, 0, 0, 0, 0};

std::string to_base64(Bytes bytes) { return GText(g_base64_encode(bytes.data(), bytes.size())).get(); }

std::string answer_to(const std::string& key) {
  const Owned<GChecksum, g_checksum_free> sha1(g_checksum_new(G_CHECKSUM_SHA1));
  g_checksum_update(sha1.get(), as_bytes(key + kAcceptSuffix).data(), -1);
  std::array<std::uint8_t, kSha1Size> digest{};
  gsize size = digest.size();
  g_checksum_get_digest(sha1.get(), digest.data(), &size);
  return to_base64(digest);
}

guint16 port_of(GUri* uri) {
  return g_uri_get_port(uri) > 0 ? static_cast<guint16>(g_uri_get_port(uri)) : kDefaultPort;
}

GObjectPtr<GTlsDatabase> read_roots(const std::string& ca_file) {
  if (ca_file.empty()) return nullptr;
  GErrorSlot error;
  const GText path(g_canonicalize_filename(ca_file.c_str(), nullptr));
  GObjectPtr<GTlsDatabase> roots(g_tls_file_database_new(path.get(), error.out()));
  if (!roots) log_warning("[signal] cannot read %s: %s", path.get(), error.message());
  return roots;
}

/// Asked about a certificate that the connection's own roots do not vouch for. GIO reads the system's only once.
gboolean system_trusts(GTlsClientConnection* connection, GTlsCertificate* certificate, GTlsCertificateFlags, void*) {
  const GObjectPtr<GTlsDatabase> roots(g_tls_backend_get_default_database(g_tls_backend_get_default()));
  return roots && g_tls_database_verify_chain(roots.get(), certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                              g_tls_client_connection_get_server_identity(connection), nullptr,
                                              G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr) == 0;
}

}  // namespace

Upgrade::Upgrade(Target target, Done done)
    : target_(std::move(target)),
      done_(std::move(done)),
      uri_(g_uri_parse(target_.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr)),
      key_(to_base64(random_bytes(kNonceSize))),
      server_(g_network_address_new(g_uri_get_host(uri_.get()), port_of(uri_.get()))) {
  // No proxy, like the requests that yield the address. GIO would use one even for loopback.
  g_socket_client_set_enable_proxy(client_.get(), false);
  g_socket_client_connect_async(client_.get(), server_.get(), cancellable_.get(), then<&Upgrade::start_tls>, this);
}

void Upgrade::start_tls(GAsyncResult* connected) {
  GErrorSlot error;
  const GObjectPtr<GSocketConnection> tcp(g_socket_client_connect_finish(client_.get(), connected, error.out()));
  if (!tcp) return fail("TCP", error);
  g_socket_set_option(g_socket_connection_get_socket(tcp.get()), IPPROTO_TCP, TCP_NODELAY, true, nullptr);

  // The roots must be named at construction, even if there are none, or the system's are read.
  stream_.reset(
      static_cast<GIOStream*>(g_initable_new(g_tls_backend_get_client_connection_type(g_tls_backend_get_default()),
                                             nullptr, error.out(), "base-io-stream", tcp.get(),  //
                                             "server-identity", server_.get(),                   //
                                             "database", read_roots(target_.ca_file).get(),      //
                                             "require-close-notify", FALSE, nullptr)));
  if (!stream_) return fail("TLS", error);
  connect_signal(stream_.get(), "accept-certificate", system_trusts, nullptr);
  g_tls_connection_handshake_async(G_TLS_CONNECTION(stream_.get()), G_PRIORITY_DEFAULT, cancellable_.get(),
                                   then<&Upgrade::send_request>, this);
}

void Upgrade::send_request(GAsyncResult* secured) {
  GErrorSlot error;
  if (!g_tls_connection_handshake_finish(G_TLS_CONNECTION(stream_.get()), secured, error.out())) {
    return fail("TLS", error);
  }
  request_ = format_request();
  g_output_stream_write_all_async(g_io_stream_get_output_stream(stream_.get()), request_.data(), request_.size(),
                                  G_PRIORITY_DEFAULT, cancellable_.get(), then<&Upgrade::await_response>, this);
}

void Upgrade::await_response(GAsyncResult* sent) {
  GErrorSlot error;
  GOutputStream* output = g_io_stream_get_output_stream(stream_.get());
  g_output_stream_write_all_finish(output, sent, nullptr, error.out()) ? read_byte() : fail("HTTP", error);
}

// One at a time, since what follows the response belongs to the WebSocket.
void Upgrade::read_byte() {
  g_input_stream_read_async(g_io_stream_get_input_stream(stream_.get()), &byte_, 1, G_PRIORITY_DEFAULT,
                            cancellable_.get(), then<&Upgrade::take_byte>, this);
}

void Upgrade::take_byte(GAsyncResult* read) {
  GErrorSlot error;
  const gssize count = g_input_stream_read_finish(g_io_stream_get_input_stream(stream_.get()), read, error.out());
  if (count < 0) return fail("HTTP", error);
  if (count == 0) return fail("closed by the server");
  response_ += byte_;
  if (response_.ends_with("\r\n\r\n")) return check_response();
  response_.size() < kMaxResponseSize ? read_byte() : fail("the server's response is too long");
}

void Upgrade::check_response() {
  const Owned<SoupMessageHeaders, soup_message_headers_unref> headers(
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  guint status = 0;
  if (!soup_headers_parse_response(response_.data(), static_cast<int>(response_.size()), headers.get(), nullptr,
                                   &status, nullptr)) {
    return fail("the server does not speak HTTP");
  }
  if (status != SOUP_STATUS_SWITCHING_PROTOCOLS) return fail("refused with HTTP status " + std::to_string(status));
  const char* answer = soup_message_headers_get_one(headers.get(), "Sec-WebSocket-Accept");
  if (!answer || answer != answer_to(key_)) return fail("the server does not speak WebSocket");
  send_ping();
}

// A message that came in the response's TLS record lies in the TLS library's buffer, and the WebSocket reads only once
// the socket is readable. The pong makes it so.
void Upgrade::send_ping() {
  g_output_stream_write_all_async(g_io_stream_get_output_stream(stream_.get()), kEmptyPing, sizeof kEmptyPing,
                                  G_PRIORITY_DEFAULT, cancellable_.get(), then<&Upgrade::finish>, this);
}

void Upgrade::finish(GAsyncResult* sent) {
  GErrorSlot error;
  GOutputStream* output = g_io_stream_get_output_stream(stream_.get());
  if (!g_output_stream_write_all_finish(output, sent, nullptr, error.out())) return fail("WebSocket", error);
  done_(open_bounded_web_socket(stream_.get(), uri_.get(), SOUP_WEBSOCKET_CONNECTION_CLIENT, kMaxIncomingSize), {});
}

void Upgrade::fail(const std::string& reason) {
  done_(nullptr, g_cancellable_is_cancelled(cancellable_.get()) ? "no answer" : reason);
}

// Letting GLib reword the message also keeps ThreadSanitizer, which cannot see GLib's locks, from finding us reading
// what one of GIO's threads wrote.
void Upgrade::fail(const char* step, GErrorSlot& error) {
  g_prefix_error(error.out(), "%s: ", step);
  fail(error.message());
}

std::string Upgrade::format_request() const {
  GUri* uri = uri_.get();
  const GText path(g_uri_join(G_URI_FLAGS_ENCODED, nullptr, nullptr, nullptr, -1, g_uri_get_path(uri),
                              g_uri_get_query(uri), nullptr));
  const GText authority(
      g_uri_join(G_URI_FLAGS_NONE, nullptr, nullptr, g_uri_get_host(uri), g_uri_get_port(uri), "", nullptr, nullptr));
  std::string_view host = authority.get();
  consume(host, "//");
  return std::string("GET ") + path.get() + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key_ +
         "\r\nAuthorization: Bearer " + target_.bearer_token + "\r\n\r\n";
}

}  // namespace qavra::rtc
