#include "cloud/tls_server.h"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/type_module.h"

namespace qavra::cloud {
namespace {

/// What the stream and its two halves share.
struct Tls {
  Tls(SSL* session, GSocketConnection* connection)
      : ssl(session), base(rtc::retain(connection)), socket(g_socket_connection_get_socket(connection)) {}

  rtc::Owned<SSL, SSL_free> ssl;
  rtc::GObjectPtr<GSocketConnection> base;
  GSocket* socket;
  /// What the socket must become before the last read or write that would block can go on: TLS may have to write
  /// in order to read, and the other way round.
  GIOCondition read_waits_for = G_IO_IN;
  GIOCondition write_waits_for = G_IO_OUT;
  std::uint64_t written = 0;
  bool closed = false;
  /// Why the socket failed beneath TLS, until the stream reports it.
  rtc::Owned<GError, g_error_free> socket_error;
};

using SharedTls = std::shared_ptr<Tls>;

}  // namespace
}  // namespace qavra::cloud

G_DECLARE_FINAL_TYPE(QavraTlsInput, qavra_tls_input, QAVRA, TLS_INPUT, GInputStream)
struct _QavraTlsInput {
  GInputStream parent;
  qavra::cloud::SharedTls* tls;
};

G_DECLARE_FINAL_TYPE(QavraTlsOutput, qavra_tls_output, QAVRA, TLS_OUTPUT, GOutputStream)
struct _QavraTlsOutput {
  GOutputStream parent;
  qavra::cloud::SharedTls* tls;
};

G_DECLARE_FINAL_TYPE(QavraTlsStream, qavra_tls_stream, QAVRA, TLS_STREAM, GIOStream)
struct _QavraTlsStream {
  GIOStream parent;
  qavra::cloud::SharedTls* tls;
  GInputStream* input;
  GOutputStream* output;
};

namespace qavra::cloud {
namespace {

Tls& tls_of(GObject* object) {
  if (QAVRA_IS_TLS_INPUT(object)) return **QAVRA_TLS_INPUT(object)->tls;
  if (QAVRA_IS_TLS_OUTPUT(object)) return **QAVRA_TLS_OUTPUT(object)->tls;
  return **QAVRA_TLS_STREAM(object)->tls;
}

/// What an OpenSSL call that returned `result` came to: the bytes it moved, 0 at the end, or -1 with an error, which
/// is G_IO_ERROR_WOULD_BLOCK when it has to wait for `waits_for`.
gssize outcome(const Tls& tls, int result, GIOCondition& waits_for, GError** error) {
  if (result > 0) return result;
  const int saved_errno = errno;
  switch (SSL_get_error(tls.ssl.get(), result)) {
    case SSL_ERROR_WANT_READ: waits_for = G_IO_IN; break;
    case SSL_ERROR_WANT_WRITE: waits_for = G_IO_OUT; break;
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_SYSCALL:
      if (tls.socket_error) {
        g_propagate_error(error, g_error_copy(tls.socket_error.get()));
        return -1;
      }
      if (ERR_peek_error() == 0 && saved_errno == 0) return 0;
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno), "TLS: %s", std::strerror(saved_errno));
      return -1;
    default: {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "TLS: %s", text);
      return -1;
    }
  }
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "TLS: the socket is not ready");
  return -1;
}

// TLS reads and writes the socket through GSocket, which sends with MSG_NOSIGNAL, and whose sources time out: a read
// after a wait that the socket's timeout ended fails with G_IO_ERROR_TIMED_OUT, which ends a link whose peer is silent.
template <typename Transfer>
int transfer(BIO* bio, bool reading, Transfer attempt) {
  Tls& tls = *static_cast<Tls*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  GError* failure = nullptr;
  const gssize moved = attempt(tls.socket, &failure);
  if (moved >= 0) return static_cast<int>(moved);
  if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    g_error_free(failure);
    reading ? BIO_set_retry_read(bio) : BIO_set_retry_write(bio);
  } else {
    tls.socket_error.reset(failure);
  }
  return -1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "GSocket");
    BIO_meth_set_create(made, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    BIO_meth_set_read(made, [](BIO* bio, char* buffer, int size) {
      return transfer(bio, true, [&](GSocket* socket, GError** error) {
        return g_socket_receive_with_blocking(socket, buffer, static_cast<gsize>(size), false, nullptr, error);
      });
    });
    BIO_meth_set_write(made, [](BIO* bio, const char* data, int size) {
      return transfer(bio, false, [&](GSocket* socket, GError** error) {
        return g_socket_send_with_blocking(socket, data, static_cast<gsize>(size), false, nullptr, error);
      });
    });
    BIO_meth_set_ctrl(made, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
    return made;
  }();
  return method;
}

gssize read_now(Tls& tls, void* buffer, gsize count, GError** error) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_read(tls.ssl.get(), buffer, static_cast<int>(std::min<gsize>(count, INT_MAX)));
  tls.read_waits_for = G_IO_IN;
  return outcome(tls, result, tls.read_waits_for, error);
}

gssize write_now(Tls& tls, const void* buffer, gsize count, GError** error) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_write(tls.ssl.get(), buffer, static_cast<int>(std::min<gsize>(count, INT_MAX)));
  tls.write_waits_for = G_IO_OUT;
  const gssize moved = outcome(tls, result, tls.write_waits_for, error);
  if (moved > 0) tls.written += static_cast<std::uint64_t>(moved);
  return moved;
}

/// For the rare blocking call: waits on the socket, as long as its timeout allows.
template <typename Attempt>
gssize until_done(const Tls& tls, const GIOCondition& waits_for, GCancellable* cancellable, GError** error,
                  Attempt attempt) {
  for (;;) {
    GError* failure = nullptr;
    const gssize moved = attempt(&failure);
    if (moved >= 0 || !g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      if (failure) g_propagate_error(error, failure);
      return moved;
    }
    g_error_free(failure);
    if (!g_socket_condition_wait(tls.socket, waits_for, cancellable, error)) return -1;
  }
}

GSource* socket_source(GObject* stream, const Tls& tls, GIOCondition condition, GCancellable* cancellable) {
  const rtc::Owned<GSource, g_source_unref> ready(SSL_pending(tls.ssl.get()) > 0 && condition == G_IO_IN
                                                      ? g_timeout_source_new(0)
                                                      : g_socket_create_source(tls.socket, condition, nullptr));
  return g_pollable_source_new_full(stream, ready.get(), cancellable);
}

bool ready(const Tls& tls, GIOCondition condition) {
  return tls.closed || g_socket_condition_check(tls.socket, condition) != 0;
}

// The stream takes care of closing; its halves have nothing of their own to close.
gboolean nothing_to_close(void*, GCancellable*, GError**) { return TRUE; }

}  // namespace
}  // namespace qavra::cloud

using qavra::cloud::tls_of;

static void qavra_tls_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = [](GPollableInputStream*) -> gboolean { return TRUE; };
  iface->is_readable = [](GPollableInputStream* self) -> gboolean {
    const auto& tls = tls_of(G_OBJECT(self));
    return SSL_pending(tls.ssl.get()) > 0 || qavra::cloud::ready(tls, tls.read_waits_for);
  };
  iface->create_source = [](GPollableInputStream* self, GCancellable* cancellable) {
    const auto& tls = tls_of(G_OBJECT(self));
    return qavra::cloud::socket_source(G_OBJECT(self), tls, tls.read_waits_for, cancellable);
  };
  iface->read_nonblocking = [](GPollableInputStream* self, void* buffer, gsize count, GError** error) {
    return qavra::cloud::read_now(tls_of(G_OBJECT(self)), buffer, count, error);
  };
}

G_DEFINE_TYPE_WITH_CODE(QavraTlsInput, qavra_tls_input, G_TYPE_INPUT_STREAM,
                        (qavra::rtc::add_module_interface<GPollableInputStreamInterface, qavra_tls_input_pollable_init>(
                            g_define_type_id, G_TYPE_POLLABLE_INPUT_STREAM)))

static void qavra_tls_input_init(QavraTlsInput*) {}

static void qavra_tls_input_class_init(QavraTlsInputClass* type) {
  G_OBJECT_CLASS(type)->finalize = [](GObject* object) {
    delete QAVRA_TLS_INPUT(object)->tls;
    G_OBJECT_CLASS(qavra_tls_input_parent_class)->finalize(object);
  };
  G_INPUT_STREAM_CLASS(type)->read_fn = [](GInputStream* self, void* buffer, gsize count, GCancellable* cancellable,
                                           GError** error) {
    auto& tls = tls_of(G_OBJECT(self));
    return qavra::cloud::until_done(tls, tls.read_waits_for, cancellable, error, [&](GError** failure) {
      return qavra::cloud::read_now(tls, buffer, count, failure);
    });
  };
  G_INPUT_STREAM_CLASS(type)->close_fn = [](GInputStream* self, GCancellable* cancellable, GError** error) {
    return qavra::cloud::nothing_to_close(self, cancellable, error);
  };
}

static void qavra_tls_output_pollable_init(GPollableOutputStreamInterface* iface) {
  iface->can_poll = [](GPollableOutputStream*) -> gboolean { return TRUE; };
  iface->is_writable = [](GPollableOutputStream* self) -> gboolean {
    const auto& tls = tls_of(G_OBJECT(self));
    return qavra::cloud::ready(tls, tls.write_waits_for);
  };
  iface->create_source = [](GPollableOutputStream* self, GCancellable* cancellable) {
    const auto& tls = tls_of(G_OBJECT(self));
    return qavra::cloud::socket_source(G_OBJECT(self), tls, tls.write_waits_for, cancellable);
  };
  iface->write_nonblocking = [](GPollableOutputStream* self, const void* buffer, gsize count, GError** error) {
    return qavra::cloud::write_now(tls_of(G_OBJECT(self)), buffer, count, error);
  };
}

G_DEFINE_TYPE_WITH_CODE(
    QavraTlsOutput, qavra_tls_output, G_TYPE_OUTPUT_STREAM,
    (qavra::rtc::add_module_interface<GPollableOutputStreamInterface, qavra_tls_output_pollable_init>(
        g_define_type_id, G_TYPE_POLLABLE_OUTPUT_STREAM)))

static void qavra_tls_output_init(QavraTlsOutput*) {}

static void qavra_tls_output_class_init(QavraTlsOutputClass* type) {
  G_OBJECT_CLASS(type)->finalize = [](GObject* object) {
    delete QAVRA_TLS_OUTPUT(object)->tls;
    G_OBJECT_CLASS(qavra_tls_output_parent_class)->finalize(object);
  };
  G_OUTPUT_STREAM_CLASS(type)->write_fn = [](GOutputStream* self, const void* buffer, gsize count,
                                             GCancellable* cancellable, GError** error) {
    auto& tls = tls_of(G_OBJECT(self));
    return qavra::cloud::until_done(tls, tls.write_waits_for, cancellable, error, [&](GError** failure) {
      return qavra::cloud::write_now(tls, buffer, count, failure);
    });
  };
  G_OUTPUT_STREAM_CLASS(type)->close_fn = [](GOutputStream* self, GCancellable* cancellable, GError** error) {
    return qavra::cloud::nothing_to_close(self, cancellable, error);
  };
}

G_DEFINE_TYPE(QavraTlsStream, qavra_tls_stream, G_TYPE_IO_STREAM)

static void qavra_tls_stream_init(QavraTlsStream*) {}

static gboolean qavra_tls_stream_close(GIOStream* self, GCancellable* cancellable, GError** error) {
  auto& tls = tls_of(G_OBJECT(self));
  // A close notice if the socket takes it at once; a peer that waits for one gets the end of the stream anyway.
  if (!tls.closed) SSL_shutdown(tls.ssl.get());
  tls.closed = true;
  return g_io_stream_close(G_IO_STREAM(tls.base.get()), cancellable, error);
}

static void qavra_tls_stream_class_init(QavraTlsStreamClass* type) {
  G_OBJECT_CLASS(type)->finalize = [](GObject* object) {
    QavraTlsStream* self = QAVRA_TLS_STREAM(object);
    g_clear_object(&self->input);
    g_clear_object(&self->output);
    delete self->tls;
    G_OBJECT_CLASS(qavra_tls_stream_parent_class)->finalize(object);
  };
  GIOStreamClass* stream = G_IO_STREAM_CLASS(type);
  stream->get_input_stream = [](GIOStream* self) { return QAVRA_TLS_STREAM(self)->input; };
  stream->get_output_stream = [](GIOStream* self) { return QAVRA_TLS_STREAM(self)->output; };
  stream->close_fn = qavra_tls_stream_close;
  // Closing never blocks, so it needs no thread, which would otherwise touch the session beside the main context.
  stream->close_async = [](GIOStream* self, int, GCancellable* cancellable, GAsyncReadyCallback callback, void* data) {
    const qavra::rtc::GObjectPtr<GTask> task(g_task_new(self, cancellable, callback, data));
    GError* error = nullptr;
    if (qavra_tls_stream_close(self, cancellable, &error)) {
      g_task_return_boolean(task.get(), TRUE);
    } else {
      g_task_return_error(task.get(), error);
    }
  };
  stream->close_finish = [](GIOStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
  };
}

namespace qavra::cloud {
namespace {

rtc::GObjectPtr<GIOStream> new_stream(SSL* ssl, GSocketConnection* connection) {
  const auto tls = std::make_shared<Tls>(ssl, connection);
  BIO* bio = BIO_new(socket_method());
  BIO_set_data(bio, tls.get());
  SSL_set_bio(ssl, bio, bio);
  auto* input = static_cast<QavraTlsInput*>(g_object_new(qavra_tls_input_get_type(), nullptr));
  input->tls = new SharedTls(tls);
  auto* output = static_cast<QavraTlsOutput*>(g_object_new(qavra_tls_output_get_type(), nullptr));
  output->tls = new SharedTls(tls);
  auto* stream = static_cast<QavraTlsStream*>(g_object_new(qavra_tls_stream_get_type(), nullptr));
  stream->tls = new SharedTls(tls);
  stream->input = G_INPUT_STREAM(input);
  stream->output = G_OUTPUT_STREAM(output);
  return rtc::GObjectPtr<GIOStream>(G_IO_STREAM(stream));
}

struct Handshake {
  rtc::GObjectPtr<GIOStream> stream;
  std::function<void(GIOStream*)> on_secured;
};

void go_on(std::unique_ptr<Handshake> handshake) {
  Tls& tls = tls_of(G_OBJECT(handshake->stream.get()));
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(tls.ssl.get());
  if (result == 1) return handshake->on_secured(handshake->stream.get());
  const int reason = SSL_get_error(tls.ssl.get(), result);
  if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
    g_io_stream_close(G_IO_STREAM(tls.base.get()), nullptr, nullptr);
    return;
  }
  const GIOCondition waits_for = reason == SSL_ERROR_WANT_READ ? G_IO_IN : G_IO_OUT;
  const rtc::Owned<GSource, g_source_unref> source(g_socket_create_source(tls.socket, waits_for, nullptr));
  g_source_set_callback(source.get(), G_SOURCE_FUNC(+[](GSocket*, GIOCondition, void* data) -> gboolean {
                          go_on(std::make_unique<Handshake>(std::move(*static_cast<Handshake*>(data))));
                          return G_SOURCE_REMOVE;
                        }),
                        handshake.release(), [](void* data) { delete static_cast<Handshake*>(data); });
  g_source_attach(source.get(), nullptr);
}

[[noreturn]] void fail(const std::string& what) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(what + ": " + text);
}

}  // namespace

TlsServer::TlsServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : context_(SSL_CTX_new(TLS_server_method())) {
  SSL_CTX* context = context_.get();
  if (!context) fail("cannot set up TLS");
  if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1) {
    fail("cannot load the certificate " + certificate.string());
  }
  // OpenSSL would ask the terminal for the pass phrase of an encrypted key, and wait for it.
  bool asked = false;
  SSL_CTX_set_default_passwd_cb_userdata(context, &asked);
  SSL_CTX_set_default_passwd_cb(context, [](char*, int, int, void* flag) {
    *static_cast<bool*>(flag) = true;
    return -1;
  });
  const bool loaded = SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1;
  SSL_CTX_set_default_passwd_cb(context, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
  if (asked) {
    throw std::runtime_error("cannot load the key " + key.string() +
                             ": it has a pass phrase, which qavra-cloud cannot take");
  }
  if (!loaded || SSL_CTX_check_private_key(context) != 1) fail("cannot load the key " + key.string());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A peer that closes without a close notice has still ended its stream; libsoup writes a frame in pieces.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Clients keep no sessions of ours, and tickets would only be more to write.
  SSL_CTX_set_num_tickets(context, 0);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
}

void TlsServer::accept(GSocketConnection* connection, std::function<void(GIOStream*)> on_secured) const {
  SSL* ssl = SSL_new(context_.get());
  if (!ssl) return;
  auto stream = new_stream(ssl, connection);
  if (!SSL_get_rbio(ssl)) return;
  SSL_set_accept_state(ssl);
  go_on(std::make_unique<Handshake>(Handshake{std::move(stream), std::move(on_secured)}));
}

std::uint64_t TlsServer::bytes_written(GIOStream* secured) { return tls_of(G_OBJECT(secured)).written; }

void TlsServer::end(GIOStream* secured) {
  g_socket_shutdown(tls_of(G_OBJECT(secured)).socket, /*read=*/true, /*write=*/true, nullptr);
}

}  // namespace qavra::cloud
