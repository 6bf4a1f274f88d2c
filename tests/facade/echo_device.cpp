// Usage: echo_device ENDPOINT DEVICE SECRET
// Accepts calls, sends back every command and stream message, and prints what happens. It reads orders, one a line:
// "disconnect" or "destroy" for every connection, and "refuse" to destroy the next ones inside on_connected.
// If it cannot accept calls, it says what making one gives.
#include <qavra/qavra.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/cloud_fixture.h"

namespace {

using qavra::test::CloudFixture;

std::mutex g_mutex;
std::vector<QavraConn*> g_conns;
std::atomic<bool> g_refuse = false;

void on_state(QavraConn*, QavraConnState state, QavraError error, void*) { std::printf("state %u %d\n", state, error); }

void on_command(QavraConn* conn, uint32_t word, QavraOwnedBytes* payload, void*) {
  const QavraConnCommand echo{word, payload->data, payload->len};
  qavra_conn_send_command(conn, &echo);
  qavra_owned_bytes_release(payload);
}

void on_message(QavraConn* conn, uint8_t stream_id, uint32_t timestamp, QavraOwnedBytes* payload, void*) {
  const QavraStreamMessage echo{timestamp, payload->data, payload->len};
  qavra_conn_send_stream_message(conn, stream_id, &echo);
  qavra_owned_bytes_release(payload);
}

void on_connected(QavraConnService*, QavraConn* conn, void*) {
  if (g_refuse) return qavra_conn_destroy(conn);
  const std::lock_guard lock(g_mutex);
  g_conns.push_back(conn);
  const QavraConnCallbacks callbacks{on_state, on_command, on_message};
  qavra_conn_set_callbacks(conn, &callbacks, nullptr);
}

std::vector<QavraConn*> take_conns() {
  const std::lock_guard lock(g_mutex);
  return std::exchange(g_conns, {});
}

}  // namespace

int main(int, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const QavraInitOptions init{"test", argv[1]};
  const QavraConnServiceOptions options{argv[2], argv[3]};
  const QavraConnServiceObserver observer{.on_connected = on_connected};
  QavraConnService* service = nullptr;
  QavraError error = qavra_init(&init);
  if (!error) error = qavra_conn_service_start(&options, &observer, nullptr, &service);
  std::printf("started %d\n", error);
  if (QavraConn* conn = nullptr; error && qavra_conn_create(nullptr, &conn) == QAVRA_ERROR_OK) {
    const QavraConnConnectOptions peer{CloudFixture::kDevice, CloudFixture::kToken};
    std::printf("connect %d\n", qavra_conn_connect(conn, &peer));
    qavra_conn_destroy(conn);
  }

  for (std::string order; std::getline(std::cin, order); std::puts("done")) {
    g_refuse = order == "refuse";
    for (QavraConn* conn : take_conns()) {
      if (order == "disconnect") qavra_conn_disconnect(conn);
      qavra_conn_destroy(conn);
    }
  }
  qavra_conn_service_stop(service);
  for (QavraConn* conn : take_conns()) qavra_conn_destroy(conn);
  qavra_uninit();
  return qavra_init(&init);  // Fails if anything was left alive.
}
