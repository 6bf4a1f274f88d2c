/*
 * Keeps a device registered with the signalling server and hands messages to the session of their
 * call. Sessions are looked up by call id on the loop thread, where start and close post their
 * work. A lost link times out the unsettled calls and is made again after a growing wait.
 */
#include "signal/listener.h"

#include <utility>

#include "base/log.h"
#include "common/random.h"

namespace qavra::rtc {
namespace {

using Type = SignalMessage::Type;

}  // namespace

Listener::Listener(WebSocket::Target target, std::string device_id, std::uint16_t flags, SignalHandler handler)
    : Link(std::move(target)), device_id_(std::move(device_id)), handler_(handler), flags_(flags) {}

std::shared_ptr<Listener> Listener::self() { return std::static_pointer_cast<Listener>(shared_from_this()); }

void Listener::start() {
  loop().post([listener = self()] { listener->connect(); });
}

void Listener::set_flags(std::uint16_t flags) {
  // Stored first: if the link is down the send fails, and on_open sends this value instead.
  flags_ = flags;
  send({.type = Type::kFlags, .flags = flags});
}

void Listener::close() {
  gate_.close();
  loop().post([listener = self()] {
    // A pending retry holds the listener and would connect it again.
    listener->retry_.stop();
    listener->disconnect();
    listener->sessions_.clear();
  });
}

void Listener::forget(const std::string& call_id) { sessions_.erase(call_id); }

void Listener::on_open() {
  log_info("[listen %s] registered", device_id_.c_str());
  retry_policy_.opened(RetryPolicy::Clock::now());
  last_failure_.clear();
  send({.type = Type::kFlags, .flags = flags_});
}

void Listener::on_message(const SignalMessage& message) {
  if (message.type == Type::kError) {
    return log_error("[listen %s] %s", device_id_.c_str(), message.text.c_str());
  }
  const auto found = sessions_.find(message.call_id);
  if (message.type == Type::kCall) {
    if (found == sessions_.end()) accept(message);
  } else if (found != sessions_.end()) {
    found->second->deliver(message);
  }
}

void Listener::on_lost(const std::string& reason) {
  const bool news = std::exchange(last_failure_, reason) != reason;
  (news ? log_error : log_verbose)("[listen %s] %s; retrying", device_id_.c_str(), reason.c_str());
  // Waits 50 to 99 ms after the first loss, 100 to 199 after the second, and 3199 at the longest.
  retry_.after(retry_policy_.lost(RetryPolicy::Clock::now(), random_id()),
               [listener = self()] { listener->connect(); });

  // The server has forgotten the calls of this link.
  for (const auto& [call_id, session] : std::exchange(sessions_, {})) {
    // Sessions already settled ignore this.
    session->deliver({.type = Type::kTimeout});
  }
}

void Listener::accept(const SignalMessage& call) {
  const auto session = Session::open(self(), call, device_id_, call.from);
  sessions_.emplace(call.call_id, session);
  gate_.pass([&] { session->emit(call, handler_); });
  // The application takes the call by giving the session a handler before the callback returns.
  // Otherwise the session is closed, which also posts its removal from the map.
  if (!session->has_handler()) session->close();
}

}  // namespace qavra::rtc
