#pragma once

#include <qxrtc/qxrtc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/callback_gate.h"
#include "base/handle_table.h"
#include "signal/link.h"

namespace qavra::rtc {

struct SignalHandler {
  webrtc_signal_callback callback = nullptr;
  void* context = nullptr;
};

/// One call as the application sees it, in either role. Any thread, but for `deliver`.
class Session {
 public:
  /// Makes the session of the "call" message `call` and gives it a handle, which keeps it alive
  /// until `close`.
  static std::shared_ptr<Session> open(std::shared_ptr<Link> link, const SignalMessage& call, std::string local_id,
                                       std::string remote_id);
  Session(std::shared_ptr<Link> link, const SignalMessage& call, std::string local_id, std::string remote_id);

  webrtc_signal_session* handle() const { return handle_; }
  const std::string& call_id() const { return call_id_; }
  void set_handler(SignalHandler handler);
  bool has_handler() const { return handler().callback != nullptr; }

  int32_t send_answer(std::string sdp);
  int32_t send_candidate(std::string candidate);
  void report_link_success();
  /// Whether the call has connected or timed out.
  bool settled() const { return settled_; }
  void close();

  /// Turns `message` into an event for the session's handler.
  void deliver(const SignalMessage& message);
  /// The same for another handler, whose gate the caller holds.
  void emit(const SignalMessage& message, SignalHandler handler) const;

 private:
  SignalHandler handler() const;

  const std::shared_ptr<Link> link_;
  const std::string call_id_;
  const std::string mid_;
  const std::string local_id_;
  const std::string remote_id_;
  webrtc_signal_session* handle_ = nullptr;  // set once, by `open`
  CallbackGate gate_;
  std::atomic<bool> settled_{false};

  mutable std::mutex mutex_;
  SignalHandler handler_;  // guarded by mutex_
};

HandleTable<webrtc_signal_session, Session>& sessions();

}  // namespace qavra::rtc
