/*
 * Places one call: it opens a session, connects, sends the offer once the link is up and passes
 * the replies on. The session and the link own each other until forget. A link lost before the
 * call settles reaches the handler as an error event.
 */
#include "signal/outgoing_call.h"

#include "base/log.h"

namespace qavra::rtc {

using Type = SignalMessage::Type;

webrtc_signal_session* OutgoingCall::place(WebSocket::Target target, SignalMessage call, std::string peer_id,
                                           SignalHandler handler) {
  const auto link = std::make_shared<OutgoingCall>(std::move(target), std::move(call));
  const auto session = Session::open(link, link->call_, link->call_.from, std::move(peer_id));
  session->set_handler(handler);
  // Posted before the handle is returned, so a close by the application is queued behind it.
  loop().post([link, session] { link->start(session); });
  return session->handle();
}

OutgoingCall::OutgoingCall(WebSocket::Target target, SignalMessage call)
    : Link(std::move(target)), call_(std::move(call)) {}

void OutgoingCall::start(std::shared_ptr<Session> session) {
  session_ = std::move(session);
  // Started before connect, so that the time to connect counts too.
  deadline_.after(std::chrono::milliseconds(call_.timeout_ms), [this] { session_->deliver({.type = Type::kTimeout}); });
  connect();
}

void OutgoingCall::forget(const std::string&) {
  // The timer's callback uses session_, so it must stop before the reset.
  deadline_.stop();
  disconnect();
  session_.reset();
}

void OutgoingCall::on_open() {
  if (send(call_) != WEBRTC_OK) on_lost("the offer is too long or not text");
}

void OutgoingCall::on_message(const SignalMessage& message) {
  if (message.type == Type::kError) {
    log_error("[call %s] %s", call_.call_id.c_str(), message.text.c_str());
    disconnect();
    session_->deliver(message);
  } else if (message.call_id == call_.call_id && message.type != Type::kCall) {
    session_->deliver(message);
  }
}

void OutgoingCall::on_lost(const std::string& reason) {
  // Once the call has connected or timed out, losing the link is no longer an error.
  if (!session_->settled()) on_message({.type = Type::kError, .text = "signalling: " + reason});
}

}  // namespace qavra::rtc
