#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/loop.h"
#include "peer/ack_merger.h"
#include "peer/channel_mux.h"
#include "peer/dtls_session.h"
#include "peer/ice_agent.h"
#include "peer/sctp_association.h"
#include "peer/server_resolver.h"

namespace qavra::rtc {

/// The network side of a peer connection: data channels on SCTP on DTLS on ICE. It starts each
/// layer when the one below is up, watches that the peer is alive, and takes them down in order.
/// Loop thread only, but for the constructor and `counters`.
class Transport final : public Resident {
 public:
  class Observer {
   public:
    virtual void on_gathering_state(int32_t state) = 0;
    virtual void on_ice_state(int32_t state) = 0;
    virtual void on_peer_state(int32_t state) = 0;
    virtual void on_candidate(const std::string& candidate) = 0;
    virtual void on_selected_pair(const std::string& local, const std::string& remote) = 0;
    virtual void on_channel(const std::shared_ptr<DataChannel>& channel) = 0;
    virtual void on_event(int32_t event) = 0;

   protected:
    ~Observer() = default;
  };

  /// Datagram payload, for any thread to read.
  struct Counters {
    std::atomic<std::int64_t> bytes_sent{0};
    std::atomic<std::int64_t> bytes_received{0};
  };

  Transport(std::uint64_t log_id, std::shared_ptr<const DtlsIdentity> identity, std::size_t queue_limit);

  /// The observer is kept until the transport has closed.
  void start(std::shared_ptr<Observer> observer);
  void gather(IceAgent::Options options);
  void set_remote(Description remote);
  void add_remote_candidate(Candidate candidate);
  void open_channel(std::string label);
  /// Sends what is queued, for a second at most, and then tells the peer.
  void close() override;

  const Counters& counters() const { return counters_; }

 private:
  enum class State { kActive, kDraining, kShuttingDown, kEnded };

  std::shared_ptr<Transport> self();
  void start_ice(const IceAgent::Options& options);
  void apply_remote();
  void on_ice_state(int32_t state);
  void on_datagram(Bytes datagram);
  void send_datagram(Bytes datagram);
  void send_packet(Bytes packet);
  void end_batch_before_sleep();
  void start_dtls();
  void start_sctp();
  void start_channels();
  std::shared_ptr<DataChannel> make_channel(std::string label);
  void flush();
  void check_peer_is_alive();
  void end_with_event(int32_t event, const std::string& reason);
  void end();
  void release();
  bool dtls_client() const;

  const std::uint64_t log_id_;
  const std::shared_ptr<const DtlsIdentity> identity_;
  const std::size_t queue_limit_;
  Counters counters_;

  std::shared_ptr<Observer> observer_;
  State state_ = State::kActive;
  int32_t ice_state_ = WEBRTC_ICE_STATE_NEW;
  std::optional<Description> remote_;
  std::chrono::milliseconds silence_{};
  bool batch_open_ = false;  // Something waits in acks_ or ice_ to be sent.
  Timer liveness_;
  Timer drain_deadline_;

  // Waiting for their layer to start.
  std::vector<Candidate> early_candidates_;
  std::vector<std::vector<std::uint8_t>> early_datagrams_;
  std::vector<std::string> early_labels_;

  std::optional<ServerResolver> resolver_;
  std::optional<IceAgent> ice_;
  std::optional<DtlsSession> dtls_;
  AckMerger acks_{[this](Bytes packet) { dtls_->send(packet); }};
  std::optional<SctpAssociation> sctp_;
  std::optional<ChannelMux> channels_;
};

}  // namespace qavra::rtc
