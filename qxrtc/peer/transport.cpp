/*
 * Builds the network stack of one connection from the bottom up and takes it down again. Servers
 * are resolved, then ICE finds a path, DTLS starts over it, SCTP runs inside DTLS, and the
 * channels open once the association is up. What arrives too early for its layer, such as
 * candidates, datagrams and channel labels, is kept and replayed. Closing drains the channels and
 * shuts SCTP down, with a deadline; failures skip the draining. Either way end marks the state,
 * and a posted task releases the layers.
 */
#include "peer/transport.h"

#include <cinttypes>
#include <utility>

#include "base/log.h"

namespace qavra::rtc {
namespace {

// A live peer is heard every second or two: SCTP sends heartbeats when it has nothing else.
constexpr std::chrono::seconds kSilenceLimit{10};
constexpr std::chrono::milliseconds kLivenessPeriod{500};
constexpr std::chrono::seconds kDrainLimit{1};
constexpr std::size_t kMaxEarlyDatagrams = 8;
constexpr std::size_t kMaxEarlyCandidates = 100;

}  // namespace

Transport::Transport(std::uint64_t log_id, std::shared_ptr<const DtlsIdentity> identity, std::size_t queue_limit)
    : log_id_(log_id), identity_(std::move(identity)), queue_limit_(queue_limit) {}

std::shared_ptr<Transport> Transport::self() { return std::static_pointer_cast<Transport>(shared_from_this()); }

void Transport::start(std::shared_ptr<Observer> observer) {
  observer_ = std::move(observer);
  // Paired with dismiss in release.
  loop().admit(self());
}

void Transport::gather(IceAgent::Options options) {
  if (state_ != State::kActive) return;
  observer_->on_gathering_state(WEBRTC_GATHERING_STATE_GATHERING);
  resolver_.emplace(options.policy.servers, [this, options](std::vector<IceServer> servers) mutable {
    options.policy.servers = std::move(servers);
    // The transport may have been closed while the names were being resolved.
    if (state_ == State::kActive) start_ice(options);
  });
}

void Transport::set_remote(Description remote) {
  if (state_ != State::kActive) return;
  remote_ = std::move(remote);
  if (ice_) apply_remote();
}

void Transport::add_remote_candidate(Candidate candidate) {
  if (state_ != State::kActive) return;
  // Candidates need both the agent and the remote credentials. Until then they wait for
  // apply_remote, and those past the hundredth are dropped.
  if (ice_ && remote_) return ice_->add_remote_candidate(candidate);
  if (early_candidates_.size() < kMaxEarlyCandidates) {
    early_candidates_.push_back(std::move(candidate));
  }
}

void Transport::open_channel(std::string label) {
  if (state_ != State::kActive) return;
  if (channels_) return channels_->open({&label, 1});
  early_labels_.push_back(std::move(label));
}

void Transport::close() {
  if (state_ != State::kActive) return;
  // Without channels nothing can have been sent, so there is nothing to drain.
  if (!channels_) return end();
  state_ = State::kDraining;
  // Covers draining and shutdown together, so a peer that stops answering delays the end by a
  // second at most.
  drain_deadline_.after(kDrainLimit, [this] { end(); });
  // If the channels are already idle, this starts the shutdown at once.
  flush();
}

void Transport::start_ice(const IceAgent::Options& options) {
  ice_.emplace(
      options,
      IceAgent::Handlers{.on_candidate = [this](const auto& candidate) { observer_->on_candidate(candidate); },
                         .on_gathered = [this] { observer_->on_gathering_state(WEBRTC_GATHERING_STATE_COMPLETE); },
                         .on_state = [this](int32_t state) { on_ice_state(state); },
                         .on_selected_pair = [this](const auto& local,
                                                    const auto& remote) { observer_->on_selected_pair(local, remote); },
                         .on_datagram = [this](Bytes datagram) { on_datagram(datagram); }});
  if (!ice_->gather()) {
    return end_with_event(WEBRTC_EVENT_LOCAL_FAILURE, "ICE: no local address can be bound");
  }
  // The description may have come before the agent existed; set_remote then just stored it.
  if (remote_) apply_remote();
}

void Transport::apply_remote() {
  ice_->set_remote_credentials(remote_->ice);
  for (const Candidate& candidate : remote_->candidates) ice_->add_remote_candidate(candidate);
  for (const Candidate& candidate : std::exchange(early_candidates_, {})) {
    ice_->add_remote_candidate(candidate);
  }
}

void Transport::on_ice_state(int32_t state) {
  if (state_ != State::kActive || state == WEBRTC_ICE_STATE_NEW || state == ice_state_) return;
  // NEW has been filtered out above, so this holds once, for the first real state.
  const bool first = std::exchange(ice_state_, state) == WEBRTC_ICE_STATE_NEW;
  if (state == WEBRTC_ICE_STATE_FAILED) {
    log_error("[pc %" PRIu64 "] ICE: no path to the peer", log_id_);
    // The observer hears of the failure after the state has changed. It is still there, because
    // end leaves the release to a later task.
    end();
    observer_->on_ice_state(state);
    return observer_->on_peer_state(WEBRTC_PEER_STATE_FAILED);
  }
  observer_->on_ice_state(state);
  if (first) observer_->on_peer_state(WEBRTC_PEER_STATE_CONNECTING);
  // FAILED and NEW have returned by now. The check of dtls_ keeps later ICE changes from starting
  // a second session.
  if (state != WEBRTC_ICE_STATE_CHECKING && remote_ && !dtls_) start_dtls();
}

void Transport::on_datagram(Bytes datagram) {
  if (state_ == State::kEnded) return;
  counters_.bytes_received += std::ssize(datagram);
  if (dtls_) return dtls_->receive(datagram);
  // The peer's checks can succeed before ours do. Keeping its hello saves a retransmission.
  if (early_datagrams_.size() < kMaxEarlyDatagrams) {
    early_datagrams_.emplace_back(datagram.begin(), datagram.end());
  }
}

void Transport::send_datagram(Bytes datagram) {
  counters_.bytes_sent += std::ssize(datagram);
  ice_->queue(datagram);
  end_batch_before_sleep();
}

void Transport::send_packet(Bytes packet) {
  // An acknowledgement may be held back here to be merged, so a batch is opened even if nothing
  // goes out yet.
  acks_.pass(packet);
  end_batch_before_sleep();
}

void Transport::end_batch_before_sleep() {
  // The first send of a round schedules the flush and the others join it: five packets make one
  // task.
  if (std::exchange(batch_open_, true)) return;
  loop().before_sleep([this, keep = self()] {
    // Flushing the acknowledgements can produce more datagrams, so it comes before the ICE flush
    // that carries them. batch_open_ stays set until the end, or those sends would schedule
    // another round. The layers are checked because they may have been released since.
    if (dtls_) acks_.flush();
    if (ice_) ice_->flush();
    batch_open_ = false;
  });
}

void Transport::start_dtls() {
  dtls_.emplace(*identity_, dtls_client(), remote_->fingerprint,
                DtlsSession::Handlers{
                    .send = [this](Bytes datagram) { send_datagram(datagram); },
                    .on_connected = [this] { start_sctp(); },
                    .on_record =
                        [this](Bytes packet) {
                          // Records that passed DTLS count as a sign of life; raw datagrams do
                          // not.
                          silence_ = {};
                          sctp_->receive(packet);
                        },
                    .on_closed = [this] { end_with_event(WEBRTC_EVENT_PEER_CLOSED, "closed by the peer"); },
                    .on_failed = [this](const auto& why) { end_with_event(WEBRTC_EVENT_PROTOCOL_ERROR, why); }});
  // Starts with the handshake, so a peer that never completes it is also given up as silent.
  liveness_.every(kLivenessPeriod, [this] { check_peer_is_alive(); });
  dtls_->start();
  // The session has to be started before it can take the peer's early hello.
  for (const auto& datagram : std::exchange(early_datagrams_, {})) dtls_->receive(datagram);
}

void Transport::start_sctp() {
  sctp_.emplace(SctpAssociation::Handlers{
      .send = [this](Bytes packet) { send_packet(packet); },
      .on_open = [this] { start_channels(); },
      .on_message =
          [this](StreamId id, PayloadProtocol protocol, Bytes message) {
            // While draining, new messages are dropped, but stream resets below are still handled.
            if (channels_ && state_ == State::kActive) channels_->receive(id, protocol, message);
          },
      .on_stream_reset =
          [this](StreamId id) {
            if (channels_) channels_->peer_reset(id);
          },
      .on_writable = [this] { flush(); },
      .on_closed = [this] { end_with_event(WEBRTC_EVENT_PEER_CLOSED, "closed by the peer"); },
      .on_failed = [this](const auto& why) { end_with_event(WEBRTC_EVENT_PROTOCOL_ERROR, why); }});
  observer_->on_peer_state(WEBRTC_PEER_STATE_CONNECTED);
  sctp_->connect(Description::kDefaultSctpPort, remote_->sctp_port);
}

void Transport::start_channels() {
  if (state_ != State::kActive) return;
  log_info("[pc %" PRIu64 "] open interleaving=%d", log_id_, sctp_->interleaves());
  channels_.emplace(
      *sctp_, dtls_client(),
      ChannelMux::Handlers{.make_channel = [this](std::string label) { return make_channel(std::move(label)); },
                           .on_channel = [this](const auto& channel) { observer_->on_channel(channel); }});
  // Opens the labels that open_channel collected before the association was up.
  channels_->open(std::exchange(early_labels_, {}));
}

std::shared_ptr<DataChannel> Transport::make_channel(std::string label) {
  // The channel may outlive the transport in the application's hands, so it holds a weak reference
  // and a late wake does nothing.
  const auto wake = [weak = std::weak_ptr(self())] {
    const auto flush = [weak] {
      if (const auto transport = weak.lock()) transport->flush();
    };
    // A reply from a callback need not wake the thread that it is on.
    if (Loop::is_current()) return loop().before_sleep(flush);
    loop().post(flush);
  };
  // Channels open once the association is up, which needs the remote description.
  return std::make_shared<DataChannel>(std::move(label), queue_limit_, remote_->max_message_size, wake);
}

void Transport::flush() {
  if (!channels_ || state_ == State::kShuttingDown || state_ == State::kEnded) return;
  channels_->flush();
  if (state_ == State::kDraining && channels_->idle()) {
    // Changed before the call, because shut_down can report the closure before it returns. Set
    // afterwards, it would overwrite kEnded.
    state_ = State::kShuttingDown;
    sctp_->shut_down();
  }
}

// Silence is counted in checks, not read from the clock: while our own thread is held up, the peer cannot be heard.
void Transport::check_peer_is_alive() {
  silence_ += kLivenessPeriod;
  // Twenty checks add up to exactly ten seconds, which still passes; the twenty-first, at 10.5
  // seconds, ends the connection.
  if (silence_ <= kSilenceLimit) return;
  end_with_event(WEBRTC_EVENT_PEER_SILENT, "the peer has gone silent");
}

void Transport::end_with_event(int32_t event, const std::string& reason) {
  // Read before end changes the state. Once the application has closed the connection, its end is
  // no longer reported as an event.
  const bool news = state_ == State::kActive;
  end();
  if (!news) return;
  const bool orderly = event == WEBRTC_EVENT_PEER_CLOSED;
  (orderly ? log_info : log_error)("[pc %" PRIu64 "] %s", log_id_, reason.c_str());
  observer_->on_event(event);
  observer_->on_peer_state(orderly ? WEBRTC_PEER_STATE_CLOSED : WEBRTC_PEER_STATE_FAILED);
}

// The layers are usually on the call stack here, so they are released from a task.
void Transport::end() {
  // Several layers may report the same end; the first call does the work and posts one release.
  if (std::exchange(state_, State::kEnded) == State::kEnded) return;
  if (channels_) channels_->abandon_channels();
  // The captured reference keeps the transport alive until the task has run.
  loop().post([transport = self()] { transport->release(); });
}

// Top down: each layer says its goodbye through the one below.
void Transport::release() {
  // Timers stop first, so that none fires into layers that are gone.
  liveness_.stop();
  drain_deadline_.stop();
  channels_.reset();
  sctp_.reset();
  dtls_.reset();
  ice_.reset();
  resolver_.reset();
  // The connection and its transport hold each other, and this breaks the cycle.
  observer_.reset();
  loop().dismiss(*this);
}

// Whoever leaves the choice to us gets an active answer.
bool Transport::dtls_client() const { return remote_->setup != Description::Setup::kActive; }

}  // namespace qavra::rtc
