/*
 * Joins the application's calls to the transport, which lives on the loop thread. Calls check
 * their arguments and change the negotiation state under `mutex_`, then post the rest to the loop;
 * results and events come back there and reach the application through `gate_`. Tasks capture a
 * shared pointer to the connection or to its transport, so the object must be owned by a
 * `shared_ptr` before `start`. `destroy` closes the gates first and takes the transport down last.
 */
#include "peer/peer_connection.h"

#include <cstdlib>
#include <utility>

namespace qavra::rtc {
namespace {

constexpr std::chrono::milliseconds kTimerPeriod{100};

std::atomic<std::uint64_t> last_log_id{0};

std::string bind_address_setting() {
  const char* address = std::getenv("QXRTC_BIND_ADDRESS");
  return address ? address : "";
}

}  // namespace

// Members are initialised in the order of their declaration, so `log_id_` must be declared before
// `transport_`, and `draft_` before `policy_`, which moves the argument away.
PeerConnection::PeerConnection(const Factory& factory, const webrtc_pc_callbacks& callbacks, IcePolicy policy)
    : log_id_(++last_log_id),
      callbacks_(callbacks),
      bind_address_(bind_address_setting()),
      transport_(std::make_shared<Transport>(log_id_, factory.identity, factory.queue_limit)),
      negotiation_(factory.identity->fingerprint()),
      draft_(policy),
      policy_(std::move(policy)) {}

template <typename Callback, typename... Arguments>
void PeerConnection::notify(Callback callback, Arguments... arguments) {
  // The callback runs inside the gate, before `notify` returns, so pointers among the arguments
  // need to last only that long.
  if (callback) gate_.pass([&] { callback(callbacks_.context, arguments...); });
}

void PeerConnection::start() {
  loop().post([self = shared_from_this()] {
    self->transport_->start(self);
    if (!self->callbacks_.on_timer) return;
    // The timer's function holds a reference to the connection that owns the timer, so
    // `stop_timer` is needed to break the cycle.
    self->timer_.every(
        kTimerPeriod, [self] { self->timer_gate_.pass([&] { self->callbacks_.on_timer(self->callbacks_.context); }); });
  });
}

void PeerConnection::destroy() {
  gate_.close();
  stop_timer();
  // Channels are added inside the gate, so the list is complete now.
  std::unique_lock lock(mutex_);
  // Copied so that the channels are closed without `mutex_`, which whatever their closing leads to
  // may need.
  const auto channels = channels_;
  lock.unlock();
  for (const auto& [handle, channel] : channels) {
    channel->close();
    data_channels().remove(handle);
  }
  loop().post([transport = transport_] { transport->close(); });
}

void PeerConnection::stop_timer() {
  // The gate holds back ticks at once, while the timer itself stops only when the loop gets to the
  // task.
  timer_gate_.close();
  loop().post([self = shared_from_this()] { self->timer_.stop(); });
}

void PeerConnection::create_offer(SdpCallbacks callbacks) {
  const std::lock_guard lock(mutex_);
  // The description is made now, in the state at the time of the call; only the report waits for
  // the loop.
  post_sdp(callbacks, negotiation_.create_offer(), "a remote description is already applied");
}

void PeerConnection::create_answer(SdpCallbacks callbacks) {
  const std::lock_guard lock(mutex_);
  post_sdp(callbacks, negotiation_.create_answer(), "no remote offer is waiting for an answer");
}

int32_t PeerConnection::set_local_sdp(const std::string& sdp, int32_t type) {
  const std::lock_guard lock(mutex_);
  if (const int32_t error = negotiation_.apply_local(sdp, type)) return error;
  // The side that offers takes the controlling role in ICE.
  IceAgent::Options options{.controlling = type == WEBRTC_SDP_OFFER,
                            .credentials = negotiation_.credentials(),
                            .policy = policy_,
                            .bind_address = bind_address_};
  // The separate flag overrides the policy's own value, in both directions.
  options.policy.relay_only = relay_only_;
  // Posted with `mutex_` held, so that states reach the application in the order in which they
  // came about.
  post_signaling_state();
  loop().post([transport = transport_, options] { transport->gather(options); });
  return WEBRTC_OK;
}

int32_t PeerConnection::set_remote_sdp(std::string_view sdp, int32_t type) {
  const auto description = parse_sdp(sdp);
  if (!description) return WEBRTC_ERROR_INVALID_ARGUMENT;
  const std::lock_guard lock(mutex_);
  if (const int32_t error = negotiation_.apply_remote(*description, type)) return error;
  post_signaling_state();
  loop().post([transport = transport_, description] { transport->set_remote(*description); });
  return WEBRTC_OK;
}

int32_t PeerConnection::add_candidate(std::string_view text) {
  const auto candidate = parse_candidate(text);
  if (!candidate) return WEBRTC_ERROR_INVALID_ARGUMENT;
  // WEBRTC_OK says only that the text was parsed; what the transport makes of the candidate is not
  // reported.
  loop().post([transport = transport_, candidate] { transport->add_remote_candidate(*candidate); });
  return WEBRTC_OK;
}

int32_t PeerConnection::create_channel(std::string label) {
  if (label.size() > kMaxLabelLength) return WEBRTC_ERROR_INVALID_ARGUMENT;
  loop().post([transport = transport_, label = std::move(label)] { transport->open_channel(label); });
  return WEBRTC_OK;
}

int32_t PeerConnection::set_policy(IcePolicy policy) {
  const std::lock_guard lock(mutex_);
  // Gathering works from a copy of the policy made in `set_local_sdp`, so a later change would
  // have no effect.
  if (!negotiation_.local_sdp().empty()) return WEBRTC_ERROR_INVALID_STATE;
  policy_ = std::move(policy);
  return WEBRTC_OK;
}

void PeerConnection::set_relay_only(bool relay_only) {
  const std::lock_guard lock(mutex_);
  relay_only_ = relay_only;
}

std::string PeerConnection::local_sdp() const {
  const std::lock_guard lock(mutex_);
  // Returns a copy, since a reference would be read outside the lock.
  return negotiation_.local_sdp();
}

std::string PeerConnection::connection_info() const {
  const std::lock_guard lock(mutex_);
  return Json::object().set("local", selected_local_).set("remote", selected_remote_).dump();
}

std::string PeerConnection::stats() const {
  const std::lock_guard lock(mutex_);
  return Json::object()
      .set("channels", std::ssize(channels_))
      .set("bytes_sent", transport_->counters().bytes_sent.load())
      .set("bytes_received", transport_->counters().bytes_received.load())
      .dump();
}

void PeerConnection::on_gathering_state(int32_t state) { notify(callbacks_.on_ice_gathering_state, state); }

void PeerConnection::on_ice_state(int32_t state) { notify(callbacks_.on_ice_connection_state, state); }

void PeerConnection::on_peer_state(int32_t state) { notify(callbacks_.on_peer_connection_state, state); }

void PeerConnection::on_candidate(const std::string& candidate) {
  notify(callbacks_.on_ice_candidate, candidate.c_str());
}

void PeerConnection::on_selected_pair(const std::string& local, const std::string& remote) {
  {
    // The lock ends before the callback, which may call `connection_info` and would otherwise
    // deadlock.
    const std::lock_guard lock(mutex_);
    selected_local_ = local;
    selected_remote_ = remote;
  }
  notify(callbacks_.on_selected_candidate_pair, local.c_str(), remote.c_str());
}

void PeerConnection::on_channel(const std::shared_ptr<DataChannel>& channel) {
  // With nobody to take the handle, none is made and the channel is not listed.
  if (!callbacks_.on_data_channel) return;
  gate_.pass([&] {
    // The handle is registered and listed before the application sees it, so it can be used within
    // the callback.
    webrtc_data_channel* handle = data_channels().add(channel);
    {
      const std::lock_guard lock(mutex_);
      channels_.emplace_back(handle, channel);
    }
    callbacks_.on_data_channel(callbacks_.context, handle);
  });
}

void PeerConnection::on_event(int32_t event) { notify(callbacks_.on_event, event); }

void PeerConnection::post_sdp(SdpCallbacks callbacks, std::optional<std::string> sdp, const char* error) {
  loop().post([self = shared_from_this(), callbacks, sdp = std::move(sdp), error] {
    self->gate_.pass([&] {
      // Just one of the two callbacks applies, depending on whether there is a description.
      if (sdp && callbacks.on_success) callbacks.on_success(callbacks.context, sdp->c_str());
      if (!sdp && callbacks.on_failure) callbacks.on_failure(callbacks.context, error);
    });
  });
}

void PeerConnection::post_signaling_state() {
  // The state is read here, under the caller's lock, not in the task: an offer and an answer
  // applied in quick succession would otherwise both be reported as stable.
  loop().post([self = shared_from_this(), state = negotiation_.signaling_state()] {
    self->notify(self->callbacks_.on_signaling_state, state);
  });
}

}  // namespace qavra::rtc
