#pragma once

#include <nice/agent.h>

#include <functional>
#include <string>
#include <vector>

#include "common/owned.h"
#include "wire/ice_server.h"
#include "wire/sdp.h"
#include "wire/text.h"

namespace qavra::rtc {

/// One libnice agent with one component: a datagram path to the peer. Loop thread only.
class IceAgent {
 public:
  struct Options {
    bool controlling;
    IceCredentials credentials;
    /// With addresses for hosts: libnice resolves no names.
    IcePolicy policy;
    /// Empty for every interface.
    std::string bind_address;
  };

  struct Handlers {
    std::function<void(const std::string& candidate)> on_candidate;
    std::function<void()> on_gathered;
    std::function<void(int32_t ice_state)> on_state;
    std::function<void(const std::string& local, const std::string& remote)> on_selected_pair;
    std::function<void(Bytes datagram)> on_datagram;
  };

  IceAgent(const Options& options, Handlers handlers);
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;
  ~IceAgent();

  /// False when there is no local address to gather on.
  bool gather();
  void set_remote_credentials(const IceCredentials& credentials);
  void add_remote_candidate(const Candidate& candidate);
  /// Collects datagrams, to send them with one system call: at `flush`, or when there are enough.
  void queue(Bytes datagram);
  /// Drops what the socket has no room for, as the network might.
  void flush();

 private:
  void add_local_addresses(const std::string& bind_address);
  void add_servers(const std::vector<IceServer>& servers);
  void connect_handlers();
  void enlarge_socket_buffers();
  std::string describe(NiceCandidate* candidate) const;

  Handlers handlers_;
  GObjectPtr<NiceAgent> agent_;
  guint stream_ = 0;
  bool has_address_ = false;
  std::size_t remote_candidates_ = 0;
  std::vector<std::uint8_t> queued_bytes_;
  std::vector<std::size_t> queued_sizes_;
};

}  // namespace qavra::rtc
