#include "services/http/qavra_http_internal.h"

#include <httplib.h>
#include <openssl/err.h>
#include <signal.h>

#include <algorithm>

#include "foundation/http_limits.h"
#include "foundation/ownership.h"
#include "foundation/resolver.h"
#include "foundation/text.h"
#include "services/http/authority.h"
#include "services/http/bounded_stream.h"
#include "services/http/tls_trust.h"

namespace qavra::foundation::http {
namespace {

using namespace std::literals;

/// OpenSSL writes with write(2), so a peer that has closed would raise SIGPIPE in the host. This holds the signal back
/// on the calling thread, and swallows it if the request raised it.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_mask_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    constexpr timespec kNoWait{};
    if (!was_pending_) TEMP_FAILURE_RETRY(sigtimedwait(&sigpipe_, nullptr, &kNoWait));
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }

 private:
  sigset_t sigpipe_;
  sigset_t previous_mask_;
  bool was_pending_;
};

bool is_one_line(std::string_view text) { return text.find_first_of("\r\n\0"sv) == std::string_view::npos; }

bool is_valid_header(const Headers::value_type& header) {
  const auto& [name, value] = header;
  return !name.empty() && name.find(':') == std::string::npos && is_one_line(name) && is_one_line(value);
}

std::chrono::milliseconds timeout(int32_t ms) { return ms > 0 ? std::chrono::milliseconds(ms) : 10s; }

/// Only what cannot stand in a request line is encoded. The rest goes out as given, since it may have been signed.
std::string request_target(const InternalHttpRequest& request) {
  std::string target;
  for (const unsigned char c : request.query.empty() ? request.path : request.path + '?' + request.query) {
    target += c <= ' ' || c > '~' ? string_printf("%%%02X", c) : std::string(1, c);
  }
  return target;
}

/// In lower case and without brackets, which is how cpp-httplib compares and resolves it.
std::string plain_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return ascii_lower(host);
}

std::chrono::milliseconds budget(const InternalHttpRequest& request) {
  if (request.budget_ms > 0) return std::chrono::milliseconds(request.budget_ms);
  return timeout(request.connect_timeout_ms) + timeout(request.read_timeout_ms) + timeout(request.write_timeout_ms);
}

/// A cpp-httplib client whose requests read and write through a BoundedStream.
template <typename Base>
class BoundedClient final : public Base {
 public:
  BoundedClient(const std::string& host, int port, const BoundedStream::Limits& limits)
      : Base(host, port), limits_(limits) {}

  Refusal refusal() const { return refusal_; }
  /// Holds what a reply's body may hold, and refuses the rest.
  httplib::ContentReceiverWithProgress body_receiver(std::string& body) {
    return [this, &body](const char* data, size_t size, uint64_t, uint64_t) {
      if (body.size() + size > kMaxHttpBodyBytes) return refuse(Refusal::kTooLarge);
      body.append(data, size);
      return true;
    };
  }
  /// Refuses a reply, before its body, for what its head says.
  httplib::ResponseHandler head_check() {
    return [this](const httplib::Response& reply) {
      if (!is_identity_encoding(reply.get_header_value("Content-Encoding"))) return refuse(Refusal::kMalformed);
      // cpp-httplib reads the first: two that differ leave the end of the body to whichever reader guesses.
      const auto [first, end] = reply.headers.equal_range("Content-Length");
      if (std::any_of(first, end, [&](const auto& header) { return header.second != first->second; }))
        return refuse(Refusal::kMalformed);
      const std::string length = reply.get_header_value("Content-Length");
      if (length.empty()) return true;
      const auto bytes = parse_integer<uint64_t>(length);
      // All digits, but too many for a number: as large as a length can be.
      if (!bytes)
        return refuse(length.find_first_not_of("0123456789") == std::string::npos ? Refusal::kTooLarge
                                                                                  : Refusal::kMalformed);
      return *bytes <= kMaxHttpBodyBytes || refuse(Refusal::kTooLarge);
    };
  }

 private:
  bool process_socket(const typename Base::Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
    BoundedStream stream(socket.sock, socket.ssl, limits_, refusal_);
    return callback(stream);
  }

  bool refuse(Refusal why) {
    if (refusal_ == Refusal::kNone) refusal_ = why;
    return false;
  }

  const BoundedStream::Limits limits_;
  Refusal refusal_ = Refusal::kNone;
};

/// The addresses to try, in order, looked up by `deadline`: cpp-httplib's own look-up would wait as long as the
/// system's resolver likes.
Resolution look_up(const std::string& host, Deadline deadline) {
  // RFC 6761 makes these names the loopback address, but many resolvers do not know it. A local store needs them.
  if (host.ends_with(".localhost")) return resolve_host("127.0.0.1", AF_INET, deadline);
  return resolve_host(host, AF_UNSPEC, deadline);
}

/// Sends the request to each address of the host in turn, until one takes the connection.
template <typename Base>
bool send_to_any(BoundedClient<Base>& client, const std::string& host, const InternalHttpRequest& request,
                 Deadline deadline, httplib::Request& outgoing, httplib::Response& incoming) {
  using namespace std::chrono;
  // Making the connection, its look-up included, has the connection time-out.
  const auto connect_by = std::min(steady_clock::now() + timeout(request.connect_timeout_ms), deadline);
  const Resolution found = look_up(host, connect_by);
  for (const ResolvedAddress& address : found.addresses) {
    const auto left = ceil<milliseconds>(connect_by - steady_clock::now());
    if (left <= 0ms) break;
    client.set_connection_timeout(left);
    client.set_hostname_addr_map({{host, address.text()}});
    httplib::Error error = httplib::Error::Success;
    if (client.send(outgoing, incoming, error)) return true;
    if (error != httplib::Error::Connection) break;  // Something may have been sent.
  }
  return false;
}

template <typename Base>
QavraError execute_request(BoundedClient<Base>& client, const std::string& host, const InternalHttpRequest& request,
                           QavraHttpMethod method, Deadline deadline, InternalHttpResponse& response) {
  client.set_read_timeout(timeout(request.read_timeout_ms));
  client.set_write_timeout(timeout(request.write_timeout_ms));
  client.set_url_encode(false);
  client.set_decompress(false);

  httplib::Request outgoing;
  outgoing.method = method_name(method);
  outgoing.path = request_target(request);
  outgoing.headers.insert(request.headers.begin(), request.headers.end());
  if (method != QAVRA_HTTP_METHOD_GET) {
    outgoing.body = request.body;
    if (!outgoing.has_header("Content-Type")) outgoing.set_header("Content-Type", "application/octet-stream");
  }
  std::string body;
  outgoing.response_handler = client.head_check();
  outgoing.content_receiver = client.body_receiver(body);

  httplib::Response incoming;
  if (!send_to_any(client, host, request, deadline, outgoing, incoming)) {
    return client.refusal() == Refusal::kTooLarge ? QAVRA_ERROR_RESOURCE_EXHAUSTED : QAVRA_ERROR_HTTP_TRANSPORT_FAILED;
  }
  response = {.status = incoming.status,
              .body = std::move(body),
              .headers = {incoming.headers.begin(), incoming.headers.end()}};
  return QAVRA_ERROR_OK;
}

}  // namespace

bool is_valid(const InternalHttpRequest& request, QavraHttpMethod method) {
  const std::string scheme = ascii_lower(request.scheme);
  return method >= QAVRA_HTTP_METHOD_GET && method <= QAVRA_HTTP_METHOD_DELETE &&
         (scheme == "http" || scheme == "https") && !request.host.empty() && request.path.starts_with('/') &&
         is_one_line(request.host) && is_one_line(request.path) && is_one_line(request.query) &&
         std::ranges::all_of(request.headers, is_valid_header);
}

const char* method_name(QavraHttpMethod method) {
  constexpr const char* kNames[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  return kNames[method];
}

QavraError internal_http_request(const InternalHttpRequest& request, QavraHttpMethod method,
                                 InternalHttpResponse* response) {
  if (!response || !is_valid(request, method)) return QAVRA_ERROR_INVALID_ARGUMENT;
  const SigpipeGuard guard;
  const std::string host = plain_host(request.host);
  const BoundedStream::Limits limits{
      .deadline = std::chrono::steady_clock::now() + budget(request),
      .read_timeout = timeout(request.read_timeout_ms),
      .write_timeout = timeout(request.write_timeout_ms),
      .max_head_bytes = kMaxHttpHeadBytes,
      // Chunked framing costs no memory, but has to end too.
      .max_total_bytes = kMaxHttpHeadBytes + 2 * kMaxHttpBodyBytes,
  };

  if (ascii_lower(request.scheme) == "http") {
    BoundedClient<httplib::ClientImpl> client(host, request.port > 0 ? request.port : kHttpPort, limits);
    return execute_request(client, host, request, method, limits.deadline, *response);
  }

  const ScopeExit leave_no_errors(ERR_clear_error);  // The queue is the thread's, and the host may use OpenSSL too.
  BoundedClient<httplib::SSLClient> client(host, request.port > 0 ? request.port : kHttpsPort, limits);
  if (!client.is_valid() || !restrict_trust(client.ssl_context(), host)) return QAVRA_ERROR_HTTP_CLIENT_UNAVAILABLE;
  end_handshakes_at(client.ssl_context(), limits.deadline);
  client.enable_server_certificate_verification(true);
  client.set_ca_cert_path("", "/nonexistent");  // Without a path of its own it adds the system's roots.
  return execute_request(client, host, request, method, limits.deadline, *response);
}

}  // namespace qavra::foundation::http
