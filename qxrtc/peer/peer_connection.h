#pragma once

#include <qxrtc/qxrtc.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/callback_gate.h"
#include "peer/negotiation.h"
#include "peer/transport.h"

namespace qavra::rtc {

/// What the connections of one factory share.
struct Factory {
  std::shared_ptr<const DtlsIdentity> identity;
  std::size_t queue_limit;
};

/// The application's side of a connection. It answers calls from any thread out of its own state,
/// posts the network's share of the work to its transport, and turns what that reports into
/// callbacks.
class PeerConnection final : public Transport::Observer, public std::enable_shared_from_this<PeerConnection> {
 public:
  struct SdpCallbacks {
    webrtc_sdp_success_callback on_success;
    webrtc_sdp_failure_callback on_failure;
    void* context;
  };

  PeerConnection(const Factory& factory, const webrtc_pc_callbacks& callbacks, IcePolicy policy);

  void start();
  void destroy();
  void stop_timer();
  std::uint64_t log_id() const { return log_id_; }

  void create_offer(SdpCallbacks callbacks);
  void create_answer(SdpCallbacks callbacks);
  int32_t set_local_sdp(const std::string& sdp, int32_t type);
  int32_t set_remote_sdp(std::string_view sdp, int32_t type);
  int32_t add_candidate(std::string_view text);
  int32_t create_channel(std::string label);

  /// Runs `change` on the draft configuration, under the lock, and returns its result.
  template <typename Change>
  auto with_draft(Change&& change) {
    const std::lock_guard lock(mutex_);
    return change(draft_);
  }
  int32_t set_policy(IcePolicy policy);
  void set_relay_only(bool relay_only);

  std::string local_sdp() const;
  std::string connection_info() const;
  std::string stats() const;

 private:
  void on_gathering_state(int32_t state) override;
  void on_ice_state(int32_t state) override;
  void on_peer_state(int32_t state) override;
  void on_candidate(const std::string& candidate) override;
  void on_selected_pair(const std::string& local, const std::string& remote) override;
  void on_channel(const std::shared_ptr<DataChannel>& channel) override;
  void on_event(int32_t event) override;

  template <typename Callback, typename... Arguments>
  void notify(Callback callback, Arguments... arguments);
  void post_sdp(SdpCallbacks callbacks, std::optional<std::string> sdp, const char* error);
  void post_signaling_state();

  const std::uint64_t log_id_;
  const webrtc_pc_callbacks callbacks_;
  const std::string bind_address_;
  const std::shared_ptr<Transport> transport_;
  CallbackGate gate_;
  CallbackGate timer_gate_;
  Timer timer_;  // loop thread

  mutable std::mutex mutex_;  // guards the rest
  Negotiation negotiation_;
  IcePolicy draft_;
  IcePolicy policy_;
  bool relay_only_ = false;
  std::string selected_local_;
  std::string selected_remote_;
  std::vector<std::pair<webrtc_data_channel*, std::shared_ptr<DataChannel>>> channels_;
};

}  // namespace qavra::rtc
