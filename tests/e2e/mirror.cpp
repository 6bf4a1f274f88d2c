// Usage: mirror ENDPOINT CREDENTIAL
// Accepts calls, and does to each caller what the caller does to it: frames, commands, subscriptions and key-frame
// requests all go straight back. It prints "ready", and runs until its standard input ends.
#include <qavra/logging.h>
#include <qavra/transport.h>

#include <cstdio>

namespace {

using Conn = QavraTransportConn;

// The function to call is a template argument, so each instantiation is a plain function whose
// address fits a C callback slot and needs no user pointer. Argument is deduced from the type of
// the slot it is assigned to, so one template serves commands, frames and stream ids alike.
template <auto kSend, typename Argument>
void reflect(Conn* conn, Argument argument, void*) {
  kSend(conn, argument);
}

// A separate template because these slots expect an int: QAVRA_ERROR_OK becomes 0, and any other
// code becomes -1.
template <auto kSubscribe>
int reflect_subscription(Conn* conn, uint8_t stream_id, void*) {
  return kSubscribe(conn, stream_id) == QAVRA_ERROR_OK ? 0 : -1;
}

void on_state_changed(Conn* conn, QavraTransportConnState state, QavraError, void*) {
  if (state == QAVRA_TRANSPORT_CONN_STATE_DISCONNECTED) qavra_transport_conn_destroy(conn);
}

void on_connected(QavraTransportConnService*, Conn* conn, void*) {
  const QavraTransportConnCallbacks callbacks{
      .on_state_changed = on_state_changed,
      .on_command = reflect<qavra_transport_send_command>,
      .on_request_key_frame = reflect<qavra_transport_request_key_frame>,
      .on_subscribe_video = reflect_subscription<qavra_transport_subscribe_video>,
      .on_unsubscribe_video = reflect<qavra_transport_unsubscribe_video>,
      .on_subscribe_audio = reflect_subscription<qavra_transport_subscribe_audio>,
      .on_unsubscribe_audio = reflect<qavra_transport_unsubscribe_audio>,
      .on_audio_frame = reflect<qavra_transport_send_audio_frame>,
      .on_video_frame = reflect<qavra_transport_send_video_frame>,
  };
  // The user pointer is null because the callbacks work from the connection they are handed.
  qavra_transport_conn_set_callbacks(conn, &callbacks, nullptr);
}

}  // namespace

int main(int, char** argv) {
  qavra_logging_set_console_enabled(0);
  const QavraTransportConnServiceOptions options{.device_credential = argv[2], .runtime = {.endpoint = argv[1]}};
  const QavraTransportConnServiceObserver observer{.on_connected = on_connected};
  QavraTransportConnService* service = nullptr;
  // Starting the service is skipped when init returns nonzero. Either failure exits with 1 before
  // "ready" is printed.
  if (qavra_transport_init() || qavra_transport_conn_service_start(&options, &observer, nullptr, &service)) return 1;

  std::puts("ready");
  // Standard output to a pipe is buffered, so without the flush a parent could wait for "ready"
  // while this process blocks in getchar().
  std::fflush(stdout);
  while (std::getchar() != EOF) continue;
}
