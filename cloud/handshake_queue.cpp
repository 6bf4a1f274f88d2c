/*
 * Holds each connection until its socket is readable, then queues it under its host and starts
 * handshakes in order of arrival while that host has a free slot. A finished handshake frees its
 * slot and starts the next.
 */
#include "cloud/handshake_queue.h"

#include <utility>

namespace qavra::cloud {
namespace {

constexpr int kMaxRunningPerHost = 4;

}  // namespace

void HandshakeQueue::add(GSocket* socket, Client client) {
  const rtc::Owned<GSource, g_source_unref> source(g_socket_create_source(socket, G_IO_IN, nullptr));
  // The source owns the ticket as a bare pointer until on_readable takes it over, so that callback
  // must run only once.
  g_source_set_callback(source.get(), G_SOURCE_FUNC(on_readable), new Ticket{this, std::move(client)}, nullptr);
  g_source_attach(source.get(), nullptr);
}

gboolean HandshakeQueue::on_readable(GSocket*, GIOCondition, void* data) {
  auto* ticket = static_cast<Ticket*>(data);
  ticket->queue->hosts_[ticket->client.host].waiting.emplace_back(ticket);
  ticket->queue->advance(ticket->client.host);
  return G_SOURCE_REMOVE;
}

void HandshakeQueue::on_finished(GObject* tls, GAsyncResult* result, void* data) {
  const std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
  const auto& [queue, client] = *ticket;
  if (g_tls_connection_handshake_finish(G_TLS_CONNECTION(tls), result, nullptr)) client.on_secured(client.tls.get());
  // A failed handshake gives its slot back too.
  --queue->hosts_[client.host].running;
  queue->advance(client.host);
}

void HandshakeQueue::advance(const std::string& name) {
  Host& host = hosts_[name];
  for (; host.running < kMaxRunningPerHost && !host.waiting.empty(); ++host.running) {
    Ticket* ticket = host.waiting.front().release();
    host.waiting.pop_front();
    g_tls_connection_handshake_async(G_TLS_CONNECTION(ticket->client.tls.get()), G_PRIORITY_DEFAULT, nullptr,
                                     on_finished, ticket);
  }
  // With nothing running the loop has also emptied `waiting`, so no ticket is lost with the entry.
  if (host.running == 0) hosts_.erase(name);
}

}  // namespace qavra::cloud
