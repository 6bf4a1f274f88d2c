/*
 * Drives a WebRTC call through the library's C API and records what its callbacks report, so that
 * a test can wait on it. The calling end creates its channels and an offer, then dials; the
 * answering end starts from an offer that an Answerer received. Both paths meet in on_turn, which
 * configures the servers before it sets a description. Callbacks write the shared record through
 * note, under the mutex, while test threads poll copies of it.
 */
#include "qxrtc/peer.h"

#include <cstdio>
#include <future>
#include <stdexcept>

#include "support/wait.h"
#include "wire/json.h"

namespace qavra::test {
namespace {

// The library hands back the Peer's own address as context, so a Peer must not move while
// callbacks can still come.
Peer& peer_of(void* context) { return *static_cast<Peer*>(context); }

}  // namespace

webrtc_pc_factory* start_library() {
  static webrtc_pc_factory* const factory = [] {
    webrtc_init(512 * 1024);
    webrtc_signal_init();
    webrtc_set_log_callback([](const char* text, int32_t) { std::fprintf(stderr, "qxrtc: %s\n", text); },
                            WEBRTC_LOG_WARNING);
    return webrtc_create_pc_factory();
  }();
  return factory;
}

void run_on_library_thread(std::function<void()> action) {
  using Task = std::packaged_task<void()>;
  Task task(std::move(action));
  std::future<void> done = task.get_future();
  // Closing a null session serves only to get its callback run. The callback first moves the task
  // into a temporary of its own: the future turns ready inside that call, and the waiting thread
  // may then return and end the life of the local task.
  webrtc_session_close(
      nullptr, [](void* waiting) { Task(std::move(*static_cast<Task*>(waiting)))(); }, &task);
  done.get();
}

template <typename Change>
void Peer::note(Change change) {
  const std::lock_guard lock(mutex_);
  // Counts even a change that does nothing, as on_timer passes. The change runs under the lock, so
  // it must not call get or note, which would lock the mutex again.
  ++seen_.callbacks;
  change(seen_);
}

Peer::Peer(const SignalAccess& access, const std::string& device, Options options)
    : options_(std::move(options)), caller_(true), access_(access), device_(device) {
  create_connection();
  // Channels come before the offer, so that the offer has a data section to negotiate.
  for (const char* label : {"0", "1", "2"}) webrtc_create_data_channel(connection_, label);
  const auto place_call = [](void* context, const char* sdp) {
    Peer& self = peer_of(context);
    self.offer_ = sdp;
    self.session_ =
        webrtc_signal_call(self.access_.address.c_str(), self.access_.token.c_str(), "client", self.device_.c_str(),
                           sdp, on_signal, context, self.options_.timeout_ms, 0, 0, webrtc_get_internal_rtc_thread());
  };
  webrtc_create_offer(connection_, place_call, nullptr, this);
}

Peer::Peer(webrtc_signal_session* session, const char* offer, Options options)
    : options_(std::move(options)), caller_(false), offer_(offer), session_(session) {
  create_connection();
  // Comes last, so connection_ is set before on_signal can use it.
  webrtc_session_set_callback(session, on_signal, this);
}

void Peer::destroy() {
  webrtc_destroy_peer_connection(connection_);
  webrtc_session_close(session_, nullptr, nullptr);
}

void Peer::create_connection() {
  webrtc_pc_callbacks callbacks{.context = this};
  callbacks.on_event = [](void* context, int32_t event) {
    Peer& self = peer_of(context);
    self.note([&](Seen& seen) { seen.event = event; });
    // Runs after note has released the lock, so the hook may call get.
    if (self.options_.on_event) self.options_.on_event(event);
  };
  callbacks.on_data_channel = [](void* context, webrtc_data_channel* channel) { peer_of(context).on_channel(channel); };
  callbacks.on_ice_connection_state = [](void* context, int32_t state) {
    if (state == WEBRTC_ICE_STATE_CONNECTED) webrtc_session_report_p2p_link_success(peer_of(context).session_);
  };
  callbacks.on_selected_candidate_pair = [](void* context, const char* local, const char* remote) {
    peer_of(context).note([&](Seen& seen) { seen.selected_pair = std::string(local) + " | " + remote; });
  };
  callbacks.on_ice_candidate = [](void* context, const char* candidate) {
    webrtc_signal_send_candidates(peer_of(context).session_, &candidate, 1);
  };
  callbacks.on_timer = [](void* context) {
    peer_of(context).note([](Seen&) {});
    peer_of(context).echo_backlog();
  };
  connection_ = webrtc_create_peer_connection(start_library(), &callbacks, nullptr);
}

void Peer::on_signal(webrtc_signal_session*, void* context, const char* event, const webrtc_signal_event_data* data) {
  Peer& self = peer_of(context);
  const std::string name = event;
  const auto* text = static_cast<const char*>(data->payload);
  self.note([&](Seen& seen) {
    // Recorded before it is acted on: wait_for_signal may return before an answer, say, has been
    // applied.
    seen.signals.insert(name);
    if (name == WEBRTC_SIGNAL_ERROR) seen.signal_error = text;
  });
  if (name == WEBRTC_SIGNAL_TURN) self.on_turn(*data);
  if (name == WEBRTC_SIGNAL_ANSWER) self.apply_remote(text, WEBRTC_SDP_PROVISIONAL_ANSWER);
  if (name == WEBRTC_SIGNAL_CANDIDATE) {
    const rtc::Json json = rtc::Json::parse(text).value();
    webrtc_add_ice_candidate(self.connection_, json["candidate"].text().value().c_str(),
                             json["sdpMid"].text().value().c_str(), 0);
  }
}

void Peer::on_turn(const webrtc_signal_event_data& data) {
  const auto& info = *static_cast<const webrtc_turn_info*>(data.payload);
  webrtc_set_server_ext_data(connection_, &data.ext_data, 1);
  webrtc_configuration* configuration = webrtc_get_configuration(connection_);
  for (int i = 0; i < info.server_count; ++i) {
    const webrtc_turn_server& server = info.servers[i];
    char url[256];
    // A TURN server "h" on port 3478 without TCP gives "turn:h:3478?transport=udp"; any kind but
    // TURN becomes "stun".
    std::snprintf(url, sizeof url, "%s:%s:%u?transport=%s", server.kind == WEBRTC_SERVER_KIND_TURN ? "turn" : "stun",
                  server.host, server.port, server.transport == WEBRTC_SERVER_TRANSPORT_TCP ? "tcp" : "udp");
    webrtc_config_add_ice_server(configuration, url, server.username, server.password);
  }
  if (data.ext_data.link_param) webrtc_config_set_tcp_candidate_policy(configuration, WEBRTC_TCP_CANDIDATES_ENABLED);
  // Must precede both branches below: setting a local description starts the gathering of
  // candidates, which needs these servers.
  webrtc_set_configuration(connection_, configuration);
  if (caller_) {
    webrtc_set_local_sdp(connection_, offer_.c_str(), WEBRTC_SDP_OFFER);
    return;
  }
  // An answer can only be created once the remote offer is set.
  apply_remote(offer_, WEBRTC_SDP_OFFER);
  const auto answer = [](void* context, const char* sdp) {
    // Sent before the local description is set, so the answer goes ahead of the candidates that
    // this sets off.
    webrtc_signal_send_answer(peer_of(context).session_, sdp);
    webrtc_set_local_sdp(peer_of(context).connection_, sdp, WEBRTC_SDP_ANSWER);
  };
  webrtc_create_answer(connection_, answer, nullptr, this);
}

void Peer::apply_remote(std::string sdp, int32_t type) {
  if (options_.tamper) options_.tamper(sdp);
  webrtc_set_remote_sdp(connection_, sdp.c_str(), type);
}

void Peer::on_channel(webrtc_data_channel* channel) {
  // A list never moves its elements, so the address given to the message callback below stays
  // valid as readers are added.
  Reader& added = readers_.emplace_back(Reader{this, channel, webrtc_dc_get_label(channel)});
  const webrtc_dc_message_callback callback{[](void* context, const void* data, size_t length) {
                                              Reader& reader = *static_cast<Reader*>(context);
                                              reader.peer->on_message(reader, {static_cast<const char*>(data), length});
                                            },
                                            &added};
  webrtc_dc_set_message_callback(connection_, channel, &callback);
  // Noted last, so a test that sees the channel finds its message callback in place.
  note([&](Seen& seen) { seen.channels[added.label] = channel; });
}

void Peer::on_message(Reader& reader, std::string message) {
  if (options_.echo) {
    reader.backlog.push_back(std::move(message));
    return echo_backlog();
  }
  note([&](Seen& seen) { seen.messages.emplace_back(reader.label, std::move(message)); });
  if (options_.on_message) options_.on_message(*this);
}

void Peer::echo_backlog() {
  for (auto& [peer, channel, label, backlog] : readers_) {
    // Stops at the first busy send, which keeps the order, and moves on to the next channel. Any
    // other result, an error included, removes the message.
    while (!backlog.empty() && webrtc_dc_send(channel, backlog[0].data(), backlog[0].size()) != WEBRTC_ERROR_BUSY) {
      backlog.pop_front();
    }
  }
}

std::size_t Peer::message_count() const {
  const std::lock_guard lock(mutex_);
  return seen_.messages.size();
}

bool Peer::wait_for_channels() const {
  return wait_until([&] { return get(&Seen::channels).size() >= 3; });
}

bool Peer::wait_for_messages(std::size_t count) const {
  return wait_until([&] { return message_count() >= count; }, 4 * kDeadline);
}

bool Peer::wait_for_signal(const std::string& name) const {
  return wait_until([&] { return get(&Seen::signals).contains(name); });
}

std::optional<int32_t> Peer::wait_for_event() const {
  // The wait tests whether an event is present, so event 0 ends it too.
  return wait_until([&] { return get(&Seen::event); }) ? get(&Seen::event) : std::nullopt;
}

int32_t Peer::send(const std::string& label, const std::string& message) const {
  int32_t result = WEBRTC_ERROR_BUSY;
  const auto taken = [&] {
    // Throws std::out_of_range if the channel has not been noted yet. An error other than busy
    // ends the wait and is returned.
    result = webrtc_dc_send(channel(label), message.data(), message.size());
    return result != WEBRTC_ERROR_BUSY;
  };
  return wait_until(taken, 4 * kDeadline) ? result : WEBRTC_ERROR_BUSY;
}

Answerer::Answerer(const SignalAccess& access, const std::string& device, Peer::Options options)
    : options_(std::move(options)) {
  start_library();
  const auto answer = [](webrtc_signal_session* session, void* context, const char*,
                         const webrtc_signal_event_data* data) {
    auto& self = *static_cast<Answerer*>(context);
    const std::lock_guard lock(self.mutex_);
    // A deque keeps its elements in place when it grows at the end, which the context pointers and
    // the references from peer() need.
    self.peers_.emplace_back(session, static_cast<const char*>(data->payload), self.options_);
  };
  listener_ = webrtc_signal_listen(access.address.c_str(), access.token.c_str(), device.c_str(), 0, answer, this,
                                   webrtc_get_internal_rtc_thread());
}

std::size_t Answerer::call_count() const {
  const std::lock_guard lock(mutex_);
  return peers_.size();
}

Peer& Answerer::peer(std::size_t index) {
  if (!wait_until([&] { return call_count() > index; })) throw std::runtime_error("no call came");
  const std::lock_guard lock(mutex_);
  return peers_[index];
}

}  // namespace qavra::test
