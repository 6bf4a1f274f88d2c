/*
 * Turns signalling messages into the events an application sees, and its answers and candidates
 * into messages. Sessions stay in a table of handles from open to close, while their link delivers
 * to them on the loop thread. One flag, settled_, decides between success and timeout: whichever
 * comes first wins and the other is dropped.
 */
#include "signal/session.h"

#include <vector>

#include "base/immortal.h"
#include "wire/sdp.h"

namespace qavra::rtc {
namespace {

using Type = SignalMessage::Type;

webrtc_turn_server to_record(const IceServer& server) {
  webrtc_turn_server record{};
  // The copy adds no terminator; the zeroed record supplies it, since the last byte of each field
  // is left alone. Longer values are cut.
  server.host.copy(record.host, sizeof record.host - 1);
  server.username.copy(record.username, sizeof record.username - 1);
  server.password.copy(record.password, sizeof record.password - 1);
  record.port = server.port;
  record.kind = server.turn ? WEBRTC_SERVER_KIND_TURN : WEBRTC_SERVER_KIND_STUN;
  record.transport = server.tcp ? WEBRTC_SERVER_TRANSPORT_TCP : WEBRTC_SERVER_TRANSPORT_UDP;
  return record;
}

webrtc_server_ext_data to_ext_data(const IcePolicy& policy) {
  webrtc_server_ext_data data{};
  data.force_dtls = 1;
  data.relay_only = policy.relay_only;
  data.link_param = policy.tcp_candidates;
  return data;
}

std::string candidate_json(const SignalMessage& message) {
  return Json::object()
      .set("candidate", message.text)
      .set("sdpMid", message.mid)
      .set("sdpMLineIndex", std::int64_t{0})
      .dump();
}

}  // namespace

HandleTable<webrtc_signal_session, Session>& sessions() {
  return immortal<HandleTable<webrtc_signal_session, Session>>();
}

std::shared_ptr<Session> Session::open(std::shared_ptr<Link> link, const SignalMessage& call, std::string local_id,
                                       std::string remote_id) {
  auto session = std::make_shared<Session>(std::move(link), call, std::move(local_id), std::move(remote_id));
  session->handle_ = sessions().add(session);
  return session;
}

// The mid is taken from the offer, to go out with each local candidate later. An offer that does
// not parse leaves the default one.
Session::Session(std::shared_ptr<Link> link, const SignalMessage& call, std::string local_id, std::string remote_id)
    : link_(std::move(link)),
      call_id_(call.call_id),
      mid_(parse_sdp(call.text).value_or(Description{}).mid),
      local_id_(std::move(local_id)),
      remote_id_(std::move(remote_id)) {}

void Session::set_handler(SignalHandler handler) {
  const std::lock_guard lock(mutex_);
  handler_ = handler;
}

// Returns a copy, so the callback runs without the mutex held and may itself call set_handler.
SignalHandler Session::handler() const {
  const std::lock_guard lock(mutex_);
  return handler_;
}

int32_t Session::send_answer(std::string sdp) {
  return link_->send({.type = Type::kAnswer, .call_id = call_id_, .text = std::move(sdp)});
}

int32_t Session::send_candidate(std::string candidate) {
  return link_->send({.type = Type::kCandidate, .call_id = call_id_, .text = std::move(candidate), .mid = mid_});
}

void Session::report_link_success() {
  if (!settled_.exchange(true)) link_->send({.type = Type::kConnected, .call_id = call_id_});
}

void Session::close() {
  gate_.close();
  // Captures copies rather than the session, which may be gone when the task runs. It is posted
  // because the link's records belong to the loop thread.
  loop().post([link = link_, call_id = call_id_] { link->forget(call_id); });
  sessions().remove(handle_);
}

void Session::deliver(const SignalMessage& message) {
  // Only a timeout touches the flag here: an answer after a timeout is still passed on, but a
  // timeout after success is not.
  if (message.type == Type::kTimeout && settled_.exchange(true)) return;
  gate_.pass([&] { emit(message, handler()); });
}

// The payload points into the message or into temporaries, so a handler must copy what it wants to
// keep.
void Session::emit(const SignalMessage& message, SignalHandler handler) const {
  webrtc_signal_event_data data{remote_id_.c_str(), local_id_.c_str(), nullptr, {}};
  const auto call = [&](const char* event, const void* payload) {
    data.payload = payload;
    if (handler.callback) handler.callback(handle_, handler.context, event, &data);
  };
  switch (message.type) {
    case Type::kCall: return call(WEBRTC_SIGNAL_CALL, message.text.c_str());
    case Type::kAnswer: return call(WEBRTC_SIGNAL_ANSWER, message.text.c_str());
    case Type::kCandidate: return call(WEBRTC_SIGNAL_CANDIDATE, candidate_json(message).c_str());
    case Type::kEvents: return call(WEBRTC_SIGNAL_EVENTS, message.text.c_str());
    case Type::kError: return call(WEBRTC_SIGNAL_ERROR, message.text.c_str());
    case Type::kTimeout: return call(WEBRTC_SIGNAL_TIMEOUT, nullptr);
    case Type::kTurn: {
      std::vector<webrtc_turn_server> servers;
      for (const IceServer& server : message.policy.servers) servers.push_back(to_record(server));
      const std::string text = "call_id=" + call_id_;
      const webrtc_turn_info info{static_cast<uint8_t>(servers.size()), servers.data(), text.c_str()};
      // Only this event fills ext_data; for the others it stays zeroed.
      data.ext_data = to_ext_data(message.policy);
      return call(WEBRTC_SIGNAL_TURN, &info);
    }
    // This side sends these; one that comes in raises no event.
    case Type::kConnected:
    case Type::kFlags: return;
  }
}

}  // namespace qavra::rtc
