#include "cloud/signal_hub.h"

#include <algorithm>
#include <ranges>

#include "cloud/log.h"
#include "wire/text.h"

namespace qavra::cloud {
namespace {

using Type = rtc::SignalMessage::Type;

constexpr std::chrono::seconds kTimeToCall{10};
constexpr std::uint32_t kMaxTimeoutMs = 60'000;
// Together these bound what can pile up for a client that does not read.
constexpr int kMaxCallsPerDevice = 256;
constexpr int kMaxRelayedPerCall = 200;
constexpr std::size_t kMaxCandidateSize = 512;

constexpr char kTooLargeToRelay[] = "the message would be too large to relay";

constexpr Refusal kBadSignalToken{40104, "the signalling token is not valid for this device and role"};

std::string device_of(const Request& request) {
  std::string_view value = request.query;
  if (!rtc::consume(value, "device=")) return "";
  return or_empty(rtc::GText(g_uri_unescape_string(std::string(value).c_str(), nullptr)).get());
}

bool is_open(SoupWebsocketConnection* connection) {
  return soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN;
}

void send(SoupWebsocketConnection* connection, const rtc::SignalMessage& message) {
  send_text(connection, format_signal_message(message));
}

// A peer takes what the server takes from it; so what it would be sent, as the server writes it, must fit too.
bool is_relayable(const rtc::SignalMessage& message) {
  return format_signal_message(message).size() <= rtc::SignalMessage::kMaxSize;
}

// The "closed" signal follows later, never from inside this call.
void hang_up(SoupWebsocketConnection* connection) {
  if (is_open(connection)) soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
}

}  // namespace

SignalHub::SignalHub(const Config& config, HttpsServer& server) : config_(config) {
  for (const Role role : {Role::kListener, Role::kCaller}) {
    server.on_socket(
        std::string(kSignalPath) + (role == Role::kListener ? "/listen" : "/call"),
        {.admit = [this, role](const Request& request) { return admit(role, request); },
         .on_open = [this, role](const Request& request, auto* connection) { add_client(role, request, connection); }});
  }
}

SignalHub::~SignalHub() {
  for (Client& client : clients_) rtc::disconnect_signals(client.connection.get(), &client);
}

std::optional<Refusal> SignalHub::admit(Role role, const Request& request) const {
  const std::string_view token = request.credentials("Bearer").value_or("");
  if (is_valid_signal_token(config_, role, device_of(request), token, std::time(nullptr))) return std::nullopt;
  return kBadSignalToken;
}

void SignalHub::add_client(Role role, const Request& request, SoupWebsocketConnection* connection) {
  Client& client = clients_.emplace_back();
  client.hub = this;
  client.role = role;
  client.device = device_of(request);
  client.connection = rtc::retain(connection);
  rtc::connect_signal(
      connection, "message",
      [](SoupWebsocketConnection*, gint kind, GBytes* frame, Client* sender) {
        gsize size = 0;
        const auto* text = static_cast<const char*>(g_bytes_get_data(frame, &size));
        sender->hub->receive(*sender, {text, kind == SOUP_WEBSOCKET_DATA_TEXT ? size : 0});
      },
      &client);
  rtc::connect_signal(
      connection, "error",
      [](SoupWebsocketConnection*, GError* error, Client* faulty) {
        log_line("[rejected] device=%s %s", faulty->device.c_str(), error->message);
      },
      &client);
  rtc::connect_signal(
      connection, "closed", [](SoupWebsocketConnection*, Client* gone) { gone->hub->remove_client(*gone); }, &client);

  if (role == Role::kCaller) return client.deadline.after(kTimeToCall, [connection] { hang_up(connection); });
  log_line("[listen] device=%s", client.device.c_str());
  for (auto& [id, call] : calls_) {
    if (!call.callee && call.caller->device == client.device) ring(call, client);
  }
}

void SignalHub::remove_client(Client& client) {
  std::vector<std::string> ended;
  for (const auto& [id, call] : calls_) {
    if (call.caller == &client || call.callee == &client) ended.push_back(id);
  }
  for (const std::string& id : ended) end_call(id);
  if (client.role == Role::kListener) log_line("[gone] device=%s", client.device.c_str());
  rtc::disconnect_signals(client.connection.get(), &client);
  clients_.remove_if([&](const Client& other) { return &other == &client; });
}

void SignalHub::receive(Client& client, std::string_view text) {
  if (!is_open(client.connection.get())) return;
  auto message = rtc::parse_signal_message(text);
  if (!message) return reject(client, "malformed message");
  const bool caller = client.role == Role::kCaller;
  if (message->type == Type::kCall && caller) return place_call(client, std::move(*message));
  if (message->type == Type::kFlags && !caller) {
    return log_line("[flags] device=%s flags=%d", client.device.c_str(), message->flags);
  }
  if (message->type == Type::kCandidate || message->type == Type::kConnected ||
      (message->type == Type::kAnswer && !caller)) {
    return relay(client, *message);
  }
  reject(client, "this role may not send this message");
}

void SignalHub::place_call(Client& caller, Message offer) {
  if (!caller.call_id.empty()) return reject(caller, "one connection carries one call");
  if (calls_.contains(offer.call_id)) return reject(caller, "the call id is in use");
  const auto same_device = [&](const auto& entry) { return entry.second.caller->device == caller.device; };
  if (std::ranges::count_if(calls_, same_device) >= kMaxCallsPerDevice) return reject(caller, "the peer is busy");
  offer.timeout_ms = std::min(offer.timeout_ms, kMaxTimeoutMs);
  if (!is_relayable(offer)) return reject(caller, kTooLargeToRelay);

  log_line("[call] id=%s device=%s from=%s", offer.call_id.c_str(), caller.device.c_str(), offer.from.c_str());
  caller.call_id = offer.call_id;
  caller.deadline.after(std::chrono::milliseconds(offer.timeout_ms), [this, id = offer.call_id] { end_call(id); });
  Call& call = calls_.emplace(caller.call_id, Call{std::move(offer), &caller}).first->second;
  if (Client* callee = newest_listener(caller.device)) ring(call, *callee);
}

// The caller gathers only after "turn", so there are never candidates to hold for an absent callee.
void SignalHub::ring(Call& call, Client& callee) {
  call.callee = &callee;
  const Message turn{.type = Type::kTurn, .call_id = call.offer.call_id, .policy = config_.ice};
  send(callee.connection.get(), call.offer);
  send(callee.connection.get(), turn);
  send(call.caller->connection.get(), turn);
}

void SignalHub::relay(Client& from, const Message& message) {
  // A message for a call that has just ended is no fault of its sender.
  const auto found = calls_.find(message.call_id);
  if (found == calls_.end()) return;
  Call& call = found->second;
  if (!call.callee || (&from != call.caller && &from != call.callee)) return;

  if (message.type == Type::kConnected) {
    call.connected = true;
  } else if (!is_relayable(message)) {
    reject(from, kTooLargeToRelay);
  } else if (call.relayed < kMaxRelayedPerCall &&
             (message.type == Type::kAnswer || message.text.size() <= kMaxCandidateSize)) {
    ++call.relayed;
    send((&from == call.caller ? call.callee : call.caller)->connection.get(), message);
  }
}

void SignalHub::end_call(const std::string& call_id) {
  const auto node = calls_.extract(call_id);
  if (!node) return;
  const Call& call = node.mapped();
  log_line("[end] id=%s connected=%d", call_id.c_str(), call.connected);
  call.caller->deadline.stop();
  for (const Client* client : {call.caller, call.callee}) {
    if (client && !call.connected) send(client->connection.get(), {.type = Type::kTimeout, .call_id = call_id});
  }
  hang_up(call.caller->connection.get());
}

void SignalHub::reject(Client& client, const char* reason) {
  log_line("[rejected] device=%s %s", client.device.c_str(), reason);
  send(client.connection.get(), {.type = Type::kError, .text = reason});
  hang_up(client.connection.get());
}

// A device that restarts may register again before its old link is found dead.
SignalHub::Client* SignalHub::newest_listener(const std::string& device) {
  for (Client& client : std::views::reverse(clients_)) {
    if (client.role == Role::kListener && client.device == device && is_open(client.connection.get())) return &client;
  }
  return nullptr;
}

}  // namespace qavra::cloud
