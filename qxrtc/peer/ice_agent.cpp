/*
 * Wraps a libnice agent that finds a path to the peer and carries datagrams over it. The
 * constructor configures the agent, adds addresses, a stream and servers, and connects the
 * callbacks; `gather` then starts the search, and remote credentials and candidates are handed in
 * as they arrive. Outgoing datagrams pile up in `queue` until `flush`, while incoming ones go
 * straight to `on_datagram`. Callbacks run in the main context that is the thread's default at
 * construction, so the agent has to be made, used and destroyed on that one thread.
 */
#include "peer/ice_agent.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <qxrtc/qxrtc.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "base/log.h"

namespace qavra::rtc {
namespace {

constexpr guint kComponent = 1;
constexpr guint kCheckPacingMs = 5;  // the least that RFC 8445 allows
// In bytes, for each direction of each socket.
constexpr int kSocketBufferSize = 2 * 1024 * 1024;
constexpr std::size_t kMaxRemoteCandidates = 100;
// Also the size of the arrays in `flush`, so the queue must never hold more datagrams than this.
constexpr std::size_t kBatchSize = 32;

// READY, where libnice has settled on a pair, becomes COMPLETED. States without a case of their
// own, such as gathering and disconnected, come out as NEW.
int32_t to_ice_state(guint state) {
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING: return WEBRTC_ICE_STATE_CHECKING;
    case NICE_COMPONENT_STATE_CONNECTED: return WEBRTC_ICE_STATE_CONNECTED;
    case NICE_COMPONENT_STATE_READY: return WEBRTC_ICE_STATE_COMPLETED;
    case NICE_COMPONENT_STATE_FAILED: return WEBRTC_ICE_STATE_FAILED;
    default: return WEBRTC_ICE_STATE_NEW;
  }
}

NiceCandidateType to_nice(Candidate::Type type) {
  switch (type) {
    case Candidate::Type::kServerReflexive: return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    case Candidate::Type::kPeerReflexive: return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    case Candidate::Type::kRelayed: return NICE_CANDIDATE_TYPE_RELAYED;
    default: return NICE_CANDIDATE_TYPE_HOST;
  }
}

NiceCandidateTransport to_nice(Candidate::Transport transport) {
  switch (transport) {
    case Candidate::Transport::kTcpActive: return NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE;
    case Candidate::Transport::kTcpPassive: return NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE;
    case Candidate::Transport::kTcpSimultaneous: return NICE_CANDIDATE_TRANSPORT_TCP_SO;
    default: return NICE_CANDIDATE_TRANSPORT_UDP;
  }
}

// Not libnice's own list, which leaves out interfaces by the prefixes of their names (veth, docker, virbr and the
// like), although on a container or namespaced host such an interface may be the only way out.
std::vector<std::string> interface_addresses() {
  std::vector<std::string> addresses;
  ifaddrs* interfaces = nullptr;
  // A failure counts as having no interfaces, which leads to the loopback fallback below.
  if (getifaddrs(&interfaces) != 0) interfaces = nullptr;
  for (const ifaddrs* item = interfaces; item; item = item->ifa_next) {
    const sockaddr* address = item->ifa_addr;
    // An interface without an address has a null `ifa_addr`, so that is tested before the family
    // is read.
    if (!address || !(item->ifa_flags & IFF_UP) || (item->ifa_flags & IFF_LOOPBACK)) continue;
    // Stays empty for other address families and for link-local IPv6, which keeps those out of the
    // list.
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
               address->sa_family == AF_INET6 && !IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) {
      // A link-local address is of no use without its scope, which a candidate does not carry.
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    if (*text) addresses.emplace_back(text);
  }
  if (interfaces) freeifaddrs(interfaces);
  if (addresses.empty()) {
    log_warning("[ice] no network interface but loopback is up: gathering on 127.0.0.1, which only this host reaches");
    addresses.emplace_back("127.0.0.1");
  }
  return addresses;
}

}  // namespace

// Consent freshness stays off: libnice's fails healthy connections at slight loss. The transport
// watches for authenticated packets instead.
IceAgent::IceAgent(const Options& options, Handlers handlers)
    : handlers_(std::move(handlers)),
      agent_(nice_agent_new_full(g_main_context_get_thread_default(), NICE_COMPATIBILITY_RFC5245,
                                 NICE_AGENT_OPTION_ICE_TRICKLE)) {
  // The values pass through C varargs, which convert nothing to the property's type: each must
  // already have the right width, hence the explicit `gboolean`. The null pointer ends the list.
  g_object_set(agent_.get(),                                        //
               "controlling-mode", gboolean{options.controlling},   //
               "ice-tcp", gboolean{options.policy.tcp_candidates},  //
               "force-relay", gboolean{options.policy.relay_only},  //
               "stun-pacing-timer", kCheckPacingMs,                 //
               "upnp", FALSE, nullptr);
  // The order matters from here: the credentials, the relay servers and the receive callback all
  // need the id of the stream.
  add_local_addresses(options.bind_address);
  stream_ = nice_agent_add_stream(agent_.get(), kComponent);
  // Replaces the credentials that libnice made up for the stream, as the peer is told these ones.
  nice_agent_set_local_credentials(agent_.get(), stream_, options.credentials.ufrag.c_str(),
                                   options.credentials.password.c_str());
  add_servers(options.policy.servers);
  connect_handlers();
}

IceAgent::~IceAgent() {
  // Sends what is still queued, such as a farewell to the peer, while there is an agent to send
  // it.
  flush();
  // The agent outlives this object while it closes, so no signal or receive callback may keep a
  // pointer to it.
  disconnect_signals(agent_.get(), this);
  nice_agent_attach_recv(agent_.get(), stream_, kComponent, g_main_context_get_thread_default(), nullptr, nullptr);
  // Closing gives TURN allocations back; the agent lives until that is done.
  nice_agent_close_async(
      agent_.release(), [](GObject* agent, GAsyncResult*, void*) { g_object_unref(agent); }, nullptr);
}

bool IceAgent::gather() {
  // Without an address of ours, libnice would fall back on its own list of interfaces, so this
  // refuses to start.
  if (!has_address_ || !nice_agent_gather_candidates(agent_.get(), stream_)) return false;
  // Comes after the start of gathering, because that is what creates the sockets.
  enlarge_socket_buffers();
  return true;
}

void IceAgent::set_remote_credentials(const IceCredentials& credentials) {
  nice_agent_set_remote_credentials(agent_.get(), stream_, credentials.ufrag.c_str(), credentials.password.c_str());
}

void IceAgent::add_remote_candidate(const Candidate& candidate) {
  // A candidate for another component is ignored, and so are those past the limit, which bounds
  // the checks that a peer can cause. Candidates with an unusable address do not count towards it.
  if (candidate.component != kComponent || remote_candidates_ == kMaxRemoteCandidates) return;
  const Owned<NiceCandidate, nice_candidate_free> remote(nice_candidate_new(to_nice(candidate.type)));
  // A peer that hides behind an mDNS name is found through its own checks.
  if (!nice_address_set_from_string(&remote->addr, candidate.address.c_str())) return;
  nice_address_set_port(&remote->addr, candidate.port);
  remote->stream_id = stream_;
  remote->component_id = kComponent;
  remote->transport = to_nice(candidate.transport);
  remote->priority = candidate.priority;
  // Cuts a foundation that is too long for libnice's fixed array and still ends it with a zero.
  g_strlcpy(remote->foundation, candidate.foundation.c_str(), sizeof remote->foundation);

  ++remote_candidates_;
  // A list of one, on the stack: libnice copies the candidate, so both may go when this returns.
  const GSList list{remote.get(), nullptr};
  nice_agent_set_remote_candidates(agent_.get(), stream_, kComponent, &list);
}

void IceAgent::queue(Bytes datagram) {
  // Makes room first: with 32 datagrams waiting, the 33rd sends those and starts a new batch.
  if (queued_sizes_.size() == kBatchSize) flush();
  // The datagrams lie end to end in one buffer, and their sizes alone tell where each begins. The
  // copy lets the caller reuse its memory at once.
  queued_bytes_.insert(queued_bytes_.end(), datagram.begin(), datagram.end());
  queued_sizes_.push_back(datagram.size());
}

void IceAgent::flush() {
  if (queued_sizes_.empty()) return;
  std::array<GOutputVector, kBatchSize> datagrams;
  std::array<NiceOutputMessage, kBatchSize> messages;
  guint count = 0;
  // Pointers are taken only now, since the buffer may move whenever `queue` makes it grow. With
  // sizes 100 and 50, the datagrams start at offsets 0 and 100.
  for (const std::uint8_t* next = queued_bytes_.data(); const std::size_t size : queued_sizes_) {
    datagrams[count] = {next, size};
    // One buffer to a message, so that each datagram keeps its bounds.
    messages[count] = {&datagrams[count], 1};
    next += size;
    ++count;
  }
  nice_agent_send_messages_nonblocking(agent_.get(), stream_, kComponent, messages.data(), count, nullptr, nullptr);
  // Clearing keeps the capacity, so later batches seldom allocate.
  queued_bytes_.clear();
  queued_sizes_.clear();
}

void IceAgent::add_local_addresses(const std::string& bind_address) {
  // A bind address takes the place of the interface list; it is not added to it.
  for (const std::string& text : bind_address.empty() ? interface_addresses() : std::vector{bind_address}) {
    NiceAddress address;
    nice_address_init(&address);
    if (nice_address_set_from_string(&address, text.c_str())) {
      // One usable address is enough for `gather`.
      has_address_ |= nice_agent_add_local_address(agent_.get(), &address) != FALSE;
    } else {
      log_warning("[ice] not an address: %s", text.c_str());
    }
  }
}

void IceAgent::add_servers(const std::vector<IceServer>& servers) {
  // libnice takes one STUN server, and only over UDP.
  const auto stun = std::ranges::find_if(servers, [](const IceServer& s) { return !s.turn && !s.tcp; });
  if (stun != servers.end()) {
    g_object_set(agent_.get(), "stun-server", stun->host.c_str(), "stun-server-port", guint{stun->port}, nullptr);
  }
  for (const IceServer& server : servers) {
    // TURN servers add up, unlike STUN ones, and one that libnice rejects does not hold back the
    // others.
    if (server.turn && !nice_agent_set_relay_info(agent_.get(), stream_, kComponent, server.host.c_str(), server.port,
                                                  server.username.c_str(), server.password.c_str(),
                                                  server.tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP)) {
      log_warning("[ice] cannot use %s", format_ice_url(server).c_str());
    }
  }
}

void IceAgent::connect_handlers() {
  connect_signal(
      agent_.get(), "new-candidate-full",
      [](NiceAgent*, NiceCandidate* candidate, IceAgent* self) {
        // Such a candidate is learnt from the connectivity checks with the peer, so there is no
        // use in signalling it.
        if (candidate->type == NICE_CANDIDATE_TYPE_PEER_REFLEXIVE) return;
        self->handlers_.on_candidate(self->describe(candidate));
      },
      this);
  connect_signal(
      agent_.get(), "candidate-gathering-done",
      [](NiceAgent*, guint, IceAgent* self) { self->handlers_.on_gathered(); }, this);
  connect_signal(
      agent_.get(), "component-state-changed",
      [](NiceAgent*, guint, guint, guint state, IceAgent* self) { self->handlers_.on_state(to_ice_state(state)); },
      this);
  connect_signal(
      agent_.get(), "new-selected-pair-full",
      [](NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote, IceAgent* self) {
        self->handlers_.on_selected_pair(self->describe(local), self->describe(remote));
      },
      this);
  nice_agent_attach_recv(
      agent_.get(), stream_, kComponent, g_main_context_get_thread_default(),
      [](NiceAgent*, guint, guint, guint size, char* data, void* self) {
        // The bytes are libnice's and last only for this call.
        static_cast<IceAgent*>(self)->handlers_.on_datagram(as_bytes({data, size}));
      },
      this);
}

void IceAgent::enlarge_socket_buffers() {
  const Owned<GPtrArray, g_ptr_array_unref> sockets(nice_agent_get_sockets(agent_.get(), stream_, kComponent));
  // The array may be null when there are no sockets.
  for (guint i = 0; sockets && i < sockets->len; ++i) {
    auto* socket = static_cast<GSocket*>(sockets->pdata[i]);
    for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
      // Errors are ignored: a socket that refuses the size still works with the one it has.
      g_socket_set_option(socket, SOL_SOCKET, option, kSocketBufferSize, nullptr);
    }
  }
}

std::string IceAgent::describe(NiceCandidate* candidate) const {
  const GText line(nice_agent_generate_local_candidate_sdp(agent_.get(), candidate));
  // libnice writes a whole SDP line, while the handlers get it without the leading "a=". The view
  // points into `line`, so the result has to be a copy.
  std::string_view attribute = line.get();
  consume(attribute, "a=");
  return std::string(attribute);
}

}  // namespace qavra::rtc
