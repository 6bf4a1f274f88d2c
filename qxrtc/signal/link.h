#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "signal/web_socket.h"
#include "wire/signal_message.h"

namespace qavra::rtc {

/// Where a client in `role` ("listen" or "call") connects for `device_id`. Nothing unless `address`
/// is a "wss://" URL and the token is fit for a header.
std::optional<WebSocket::Target> signal_target(const std::string& address, const char* role,
                                               const std::string& device_id, const std::string& token);

/// A link to the signalling server: what a listener and an outgoing call have in common.
/// Loop thread only, but for `send`.
class Link : public std::enable_shared_from_this<Link> {
 public:
  explicit Link(WebSocket::Target target) : target_(std::move(target)) {}
  virtual ~Link() = default;

  /// Returns WEBRTC_OK or an error.
  int32_t send(const SignalMessage& message);
  /// The application has closed the session of this call.
  virtual void forget(const std::string& call_id) = 0;

 protected:
  void connect();
  void disconnect();

  virtual void on_open() = 0;
  virtual void on_message(const SignalMessage& message) = 0;
  virtual void on_lost(const std::string& reason) = 0;

 private:
  const WebSocket::Target target_;
  std::atomic<bool> open_{false};
  std::shared_ptr<WebSocket> socket_;
};

}  // namespace qavra::rtc
