#pragma once

#include "signal/session.h"

namespace qavra::rtc {

/// The link of a caller: it carries one call and is not made again when it is lost.
class OutgoingCall final : public Link {
 public:
  /// Sends the "call" message `call`, in the background. Any thread.
  static webrtc_signal_session* place(WebSocket::Target target, SignalMessage call, std::string peer_id,
                                      SignalHandler handler);
  OutgoingCall(WebSocket::Target target, SignalMessage call);

  void forget(const std::string& call_id) override;

 private:
  void start(std::shared_ptr<Session> session);
  void on_open() override;
  void on_message(const SignalMessage& message) override;
  void on_lost(const std::string& reason) override;

  const SignalMessage call_;
  std::shared_ptr<Session> session_;  // from `start` to `forget`
  Timer deadline_;
};

}  // namespace qavra::rtc
