/*
 * Turns the C calls on factories, connections and configurations into calls on the objects behind
 * their handles. A factory, which needs webrtc_init first, makes connections; a connection then
 * takes offers, answers, candidates and data channels until it is destroyed. A configuration has
 * no object of its own: its handle leads to the draft policy inside a connection, which the
 * configuration calls edit in place. webrtc_set_configuration and webrtc_create_peer_connection
 * take a copy of such a draft and hand it on as a policy.
 */
#include "api/boundary.h"
#include "base/immortal.h"
#include "peer/peer_connection.h"

using namespace qavra::rtc;

namespace {

auto& factories() { return immortal<HandleTable<webrtc_pc_factory, Factory>>(); }
auto& connections() { return immortal<HandleTable<webrtc_peer_connection, PeerConnection>>(); }

// A configuration handle is its connection's number under another type.
const webrtc_peer_connection* owner_of(const webrtc_configuration* configuration) {
  return reinterpret_cast<const webrtc_peer_connection*>(configuration);
}

template <typename Change>
int32_t change_draft(const webrtc_peer_connection* pc, Change&& change) {
  // The change runs inside with_draft, and its result code becomes the result of the C call.
  return with_object(connections(), pc, [&](PeerConnection& connection) { return connection.with_draft(change); });
}

std::optional<IcePolicy> copy_draft(const webrtc_configuration* configuration) {
  const auto owner = connections().find(owner_of(configuration));
  // An empty result means that no connection has this number; a draft without servers is still a
  // result.
  if (!owner) return std::nullopt;
  return owner->with_draft([](const IcePolicy& draft) { return draft; });
}

}  // namespace

webrtc_pc_factory* webrtc_create_pc_factory(void) {
  return exception_barrier([]() -> webrtc_pc_factory* {
    // The factory keeps the limit read here; a later webrtc_init or webrtc_uninit does not alter
    // it.
    const std::size_t queue_limit = immortal<LibraryState>().queue_limit;
    if (queue_limit == 0) return nullptr;
    return factories().add(std::make_shared<Factory>(Factory{std::make_shared<DtlsIdentity>(), queue_limit}));
  });
}

void webrtc_destroy_pc_factory(webrtc_pc_factory* factory) { factories().remove(factory); }

webrtc_peer_connection* webrtc_create_peer_connection(webrtc_pc_factory* factory, const webrtc_pc_callbacks* callbacks,
                                                      const webrtc_configuration* configuration) {
  return with_object(factories(), factory, [&](const Factory& maker) -> webrtc_peer_connection* {
    // No configuration means a default policy, while a handle that names nothing leaves `policy`
    // empty and makes the call return NULL.
    auto policy = configuration ? copy_draft(configuration) : IcePolicy{};
    if (!callbacks || !policy) return nullptr;
    const auto connection = std::make_shared<PeerConnection>(maker, *callbacks, std::move(*policy));
    // The handle is registered before the start, so that it already works when the connection
    // begins to do anything.
    webrtc_peer_connection* pc = connections().add(connection);
    connection->start();
    return pc;
  });
}

// The handle goes last, so that a second, concurrent destroy also waits for the callbacks.
void webrtc_destroy_peer_connection(webrtc_peer_connection* pc) {
  with_object(connections(), pc, [](PeerConnection& connection) { connection.destroy(); });
  connections().remove(pc);
}

void webrtc_pc_stop_timer(webrtc_peer_connection* pc) {
  with_object(connections(), pc, [](PeerConnection& connection) { connection.stop_timer(); });
}

uint64_t webrtc_get_pc_log_id(webrtc_peer_connection* pc) {
  return with_object(connections(), pc, [](PeerConnection& connection) { return connection.log_id(); });
}

int32_t webrtc_create_offer(webrtc_peer_connection* pc, webrtc_sdp_success_callback on_success,
                            webrtc_sdp_failure_callback on_failure, void* context) {
  return with_object(connections(), pc, [&](PeerConnection& connection) -> int32_t {
    // The outcome goes to the callbacks; WEBRTC_OK says only that the handle was found and the
    // request passed on.
    connection.create_offer({on_success, on_failure, context});
    return WEBRTC_OK;
  });
}

int32_t webrtc_create_answer(webrtc_peer_connection* pc, webrtc_sdp_success_callback on_success,
                             webrtc_sdp_failure_callback on_failure, void* context) {
  return with_object(connections(), pc, [&](PeerConnection& connection) -> int32_t {
    connection.create_answer({on_success, on_failure, context});
    return WEBRTC_OK;
  });
}

int32_t webrtc_set_local_sdp(webrtc_peer_connection* pc, const char* sdp, int32_t type) {
  // A NULL SDP becomes an empty one, and the connection decides what to answer.
  return with_object(connections(), pc,
                     [&](PeerConnection& connection) { return connection.set_local_sdp(or_empty(sdp), type); });
}

int32_t webrtc_set_remote_sdp(webrtc_peer_connection* pc, const char* sdp, int32_t type) {
  return with_object(connections(), pc,
                     [&](PeerConnection& connection) { return connection.set_remote_sdp(or_empty(sdp), type); });
}

// The two unnamed arguments are ignored; only the candidate text counts.
int32_t webrtc_add_ice_candidate(webrtc_peer_connection* pc, const char* candidate, const char*, int32_t) {
  return with_object(connections(), pc,
                     [&](PeerConnection& connection) { return connection.add_candidate(or_empty(candidate)); });
}

// Returns the length without the NUL, so a text of 200 characters needs a capacity of at least 201
// and gives 200.
int32_t webrtc_get_local_sdp(webrtc_peer_connection* pc, char* buffer, size_t capacity) {
  return with_object(connections(), pc,
                     [&](PeerConnection& connection) { return copy_text(connection.local_sdp(), buffer, capacity); });
}

int32_t webrtc_get_connection_info(webrtc_peer_connection* pc, char* buffer, size_t capacity) {
  return with_object(connections(), pc, [&](PeerConnection& connection) {
    return copy_text(connection.connection_info(), buffer, capacity);
  });
}

int32_t webrtc_get_stats(webrtc_peer_connection* pc, char* buffer, size_t capacity) {
  return with_object(connections(), pc,
                     [&](PeerConnection& connection) { return copy_text(connection.stats(), buffer, capacity); });
}

webrtc_configuration* webrtc_get_configuration(webrtc_peer_connection* pc) {
  // The cast keeps the number and changes only the type, so the handle owns nothing and goes stale
  // with the connection.
  return connections().find(pc) ? reinterpret_cast<webrtc_configuration*>(pc) : nullptr;
}

int32_t webrtc_set_configuration(webrtc_peer_connection* pc, const webrtc_configuration* configuration) {
  return with_object(connections(), pc, [&](PeerConnection& connection) -> int32_t {
    // The copy comes first, so the configuration may be this connection's own draft or another's.
    auto policy = copy_draft(configuration);
    if (!policy) return WEBRTC_ERROR_INVALID_HANDLE;
    return connection.set_policy(std::move(*policy));
  });
}

int32_t webrtc_config_add_ice_server(webrtc_configuration* configuration, const char* url, const char* username,
                                     const char* password) {
  return change_draft(owner_of(configuration), [&](IcePolicy& draft) -> int32_t {
    // The URL is checked before the count, so a bad URL gives WEBRTC_ERROR_INVALID_ARGUMENT even
    // when the list is full.
    auto server = parse_ice_url(or_empty(url));
    if (!server) return WEBRTC_ERROR_INVALID_ARGUMENT;
    if (draft.servers.size() == IcePolicy::kMaxServers) return WEBRTC_ERROR_INVALID_STATE;
    server->username = or_empty(username);
    server->password = or_empty(password);
    draft.servers.push_back(std::move(*server));
    return WEBRTC_OK;
  });
}

int32_t webrtc_config_set_tcp_candidate_policy(webrtc_configuration* configuration, int32_t policy) {
  return change_draft(owner_of(configuration), [&](IcePolicy& draft) -> int32_t {
    // Any other value switches TCP candidates off; none is rejected.
    draft.tcp_candidates = policy == WEBRTC_TCP_CANDIDATES_ENABLED;
    return WEBRTC_OK;
  });
}

int32_t webrtc_add_turn_server_ip(webrtc_peer_connection* pc, const char* ip) {
  return change_draft(pc, [&](IcePolicy& draft) -> int32_t {
    // NULL fails here as an empty text, so `ip` is not NULL when it is assigned below.
    if (!g_hostname_is_ip_address(or_empty(ip))) return WEBRTC_ERROR_INVALID_ARGUMENT;
    if (draft.servers.empty()) return WEBRTC_ERROR_INVALID_STATE;
    // Only the server added last changes: after two additions the first keeps its host.
    draft.servers.back().host = ip;
    return WEBRTC_OK;
  });
}

int32_t webrtc_set_server_ext_data(webrtc_peer_connection* pc, const webrtc_server_ext_data* data, int32_t count) {
  return with_object(connections(), pc, [&](PeerConnection& connection) -> int32_t {
    if (!data || count != 1) return WEBRTC_ERROR_INVALID_ARGUMENT;
    connection.set_relay_only(data->relay_only != 0);
    return WEBRTC_OK;
  });
}

int32_t webrtc_create_data_channel(webrtc_peer_connection* pc, const char* label) {
  return with_object(connections(), pc, [&](PeerConnection& connection) -> int32_t {
    return label ? connection.create_channel(label) : WEBRTC_ERROR_INVALID_ARGUMENT;
  });
}
