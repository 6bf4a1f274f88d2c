#pragma once

#include <map>

#include "signal/retry_policy.h"
#include "signal/session.h"

namespace qavra::rtc {

/// The link of a device: it carries all its incoming calls, and is made again whenever it is lost.
class Listener final : public Link {
 public:
  Listener(WebSocket::Target target, std::string device_id, std::uint16_t flags, SignalHandler handler);

  // Any thread.
  void start();
  void set_flags(std::uint16_t flags);
  void close();

  void forget(const std::string& call_id) override;

 private:
  std::shared_ptr<Listener> self();
  void on_open() override;
  void on_message(const SignalMessage& message) override;
  void on_lost(const std::string& reason) override;
  void accept(const SignalMessage& call);

  const std::string device_id_;
  const SignalHandler handler_;
  std::atomic<std::uint16_t> flags_;
  CallbackGate gate_;

  // Loop thread.
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  RetryPolicy retry_policy_;
  std::string last_failure_;
  Timer retry_;
};

}  // namespace qavra::rtc
