#include "engine/connection.h"

#include <qxrtc/qxrtc.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "engine/cloud/envelope.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "foundation/ownership.h"

namespace qavra::engine {
namespace {

constexpr char kCallerAppId[] = "client";
/// What a delta must leave free in the send buffer, for its header and the transport's own.
constexpr size_t kSendHeadroomBytes = 16396;
constexpr unsigned kMaskBits = 16;
constexpr size_t kMaxEarlyBytes = WEBRTC_MAX_MESSAGE_SIZE;

struct Registry {
  std::mutex mutex;  // A leaf: guards the connections.
  std::unordered_map<const void*, std::shared_ptr<Connection>> connections;
  std::atomic<uintptr_t> last_handle = 0;
};

void unregister(void* handle) {
  auto& registry = immortal<Registry>();
  const std::lock_guard lock(registry.mutex);
  registry.connections.erase(handle);
}

void report_disconnected(void* handle) {
  const QAVRACALLBACKS* const callbacks = cbs;
  if (callbacks && callbacks->on_disconnected) {
    guarded([&] { callbacks->on_disconnected(static_cast<_qavra_conn*>(handle)); });
  }
  unregister(handle);
}

int engine_code(int32_t plugin_code) {
  // Events that the WebRTC interface reserves, and that libqxrtc never reports.
  constexpr int32_t kOutOfMemory = -9006, kClosedBySignalling = -9001, kReset = -10, kRefused = -6;
  switch (plugin_code) {
    case QXTRP_E_LINK_FAILED:
    case WEBRTC_EVENT_PEER_SILENT: return QAVRA_E_CONN_TIMEOUTCLOSE;
    case QXTRP_E_TIMEOUT:
    case QXTRP_E_TIMEOUT_CALL_SENT:
    case QXTRP_E_TIMEOUT_ANSWER_SENT:
    case QXTRP_E_TIMEOUT_GATHERING:
    case QXTRP_E_TIMEOUT_CHECKING: return QAVRA_E_TIMEOUTED;
    case kOutOfMemory:
    case WEBRTC_EVENT_LOCAL_FAILURE: return QAVRA_E_LACK_OF_RESOURCE;
    case kClosedBySignalling:
    case kReset:
    case kRefused:
    case WEBRTC_EVENT_PEER_CLOSED: return QAVRA_E_CONN_REMOTECLOSE;
    default: return QAVRA_E_CONN_OTHER_ERROR;
  }
}

/// What a failure means to whoever made the call, as the last failure of this thread: the completion that it reaches
/// runs here.
void note_failure(int32_t plugin_code) {
  const char* reason = "the connection failed";
  switch (plugin_code) {
    // The server sends the ICE servers only once a device rings.
    case QXTRP_E_TIMEOUT_CALL_SENT: reason = "the device did not answer in 10 s: nobody is listening as it"; break;
    case QXTRP_E_TIMEOUT_GATHERING:
    case QXTRP_E_TIMEOUT_CHECKING:
    case QXTRP_E_LINK_FAILED: reason = "no path between the two was found: a STUN or TURN server may be needed"; break;
    case QXTRP_E_TIMEOUT: reason = "the call could not be sent in 10 s"; break;
    case WEBRTC_EVENT_PEER_SILENT: reason = "nothing has come from the peer for 10 s"; break;
    case WEBRTC_EVENT_PEER_CLOSED: reason = "the peer hung up"; break;
    default: break;
  }
  note_service_failure(plugin_code, reason);
}

}  // namespace

Connection::Connection(_qavra_conn* handle, std::shared_ptr<qxtrp_connection> link, Completion completion)
    : handle_(handle),
      link_(std::move(link)),
      completion_(completion),
      completion_pending_(completion.call != nullptr) {}

std::shared_ptr<Connection> Connection::find(const void* handle) {
  auto& registry = immortal<Registry>();
  const std::lock_guard lock(registry.mutex);
  const auto found = registry.connections.find(handle);
  return found == registry.connections.end() ? nullptr : found->second;
}

std::shared_ptr<Connection> Connection::adopt(const std::shared_ptr<qxtrp_connection>& link, Completion completion) {
  const auto connection = guarded(std::shared_ptr<Connection>(), [&] {
    auto& registry = immortal<Registry>();
    auto* const handle = reinterpret_cast<_qavra_conn*>(++registry.last_handle);
    auto created = std::make_shared<Connection>(handle, link, completion);
    const std::lock_guard lock(registry.mutex);
    registry.connections.emplace(handle, created);
    return created;
  });
  if (!connection) {
    qxtrp_connection_destroy(link.get(), nullptr, nullptr, nullptr, nullptr);
    return nullptr;
  }
  const auto channel_opened = [](qxtrp_connection*, qxtrp_channel* channel, void* handle) {
    if (const auto found = find(handle)) found->on_channel(channel);
  };
  const auto failed = [](qxtrp_connection*, void* handle, int32_t code) {
    if (const auto found = find(handle)) found->on_error(code);
  };
  qxtrp_connection_set_on_channel(link.get(), channel_opened, connection->handle_);
  qxtrp_connection_set_on_error(link.get(), failed, connection->handle_);
  return connection;
}

int Connection::call(const SignalRoute& route, const char* peer_id, Completion completion) {
  const auto link = qxtrp_connection_new();
  const auto connection = link ? adopt(link, completion) : nullptr;
  if (!connection) return QAVRA_E_LACK_OF_RESOURCE;

  ScopeExit discard_on_exception([&] { connection->discard(); });
  for (const char* label : kChannelLabels) qxtrp_channel_new(link.get(), label);
  qxtrp_connection_call(link.get(), route.address.c_str(), route.token.c_str(), kCallerAppId, peer_id,
                        /*call_value=*/0, kConnectTimeoutMs);
  discard_on_exception.dismiss();
  return QAVRA_E_OK;
}

void Connection::accept(void* /*value*/, const std::shared_ptr<qxtrp_connection>& link) {
  const auto connection = link ? adopt(link, {}) : nullptr;
  if (!connection) return;
  const QAVRACALLBACKS* const callbacks = cbs;
  if (!callbacks || !callbacks->on_conn_accepted) return connection->discard();
  callbacks->on_conn_accepted(connection->handle_);
}

int Connection::disconnect() {
  if (closing_.exchange(true)) return QAVRA_E_INVALID_HANDLE;
  qxtrp_connection_destroy(link_.get(), nullptr, nullptr, report_disconnected, handle_);
  return QAVRA_E_OK;
}

void Connection::discard() {
  closing_ = true;
  qxtrp_connection_destroy(link_.get(), nullptr, nullptr, unregister, handle_);
}

void Connection::on_channel(qxtrp_channel* channel) {
  constexpr std::array kReaders{on_data<Channel::kCommand>, on_data<Channel::kAudio>, on_data<Channel::kVideo>};
  const auto role = channel_with_label(qxtrp_channel_get_label(channel));
  if (!role) return;
  const auto index = static_cast<size_t>(*role);
  qxtrp_channel_set_on_data(link_.get(), channel, kReaders[index], handle_);
  channels_[index] = channel;

  const bool all_open = std::ranges::all_of(channels_, [](const auto& slot) { return slot != nullptr; });
  if (!all_open || !completion_pending_.exchange(false)) return;
  completion_.call(QAVRA_E_OK, handle_, completion_.context);
  for (const auto& message : std::exchange(early_messages_, {})) on_message(message.channel, message.bytes);
}

template <Channel kChannel>
void Connection::on_data(qxtrp_connection*, qxtrp_channel*, void* handle, const void* data, uint32_t length) {
  if (const auto connection = find(handle))
    connection->on_message(kChannel, {static_cast<const uint8_t*>(data), length});
}

void Connection::on_message(Channel channel, Bytes message) {
  if (closing_) return;
  if (completion_pending_) {
    // The peer may use a channel as soon as that one is open, while this side still waits for the others.
    early_bytes_ += sizeof(EarlyMessage) + message.size();
    if (early_bytes_ <= kMaxEarlyBytes) early_messages_.push_back({channel, {message.begin(), message.end()}});
  } else if (const QAVRACALLBACKS* const callbacks = cbs) {
    read_message(channel, message, *callbacks, handle_);
  }
}

void Connection::on_error(int32_t plugin_code) {
  Logf(plugin_code == WEBRTC_EVENT_PEER_CLOSED ? kLogDetail : kLogError, stderr, qaVRALogTag,
       " _on_error hconn=p%p ev=%d\n", static_cast<void*>(handle_), plugin_code);
  const int code = engine_code(plugin_code);
  sticky_error_ = code;
  note_failure(plugin_code);
  if (completion_pending_.exchange(false)) {
    discard();
    completion_.call(code, nullptr, completion_.context);
  } else if (const QAVRACALLBACKS* const callbacks = cbs; callbacks && callbacks->on_conn_error && !closing_) {
    callbacks->on_conn_error(handle_, code);
  }
}

int Connection::send_refusal() const { return closing_ ? QAVRA_E_INVALID_HANDLE : sticky_error_.load(); }

size_t Connection::send_buffer_used() const { return qxtrp_channel_get_used_send_buffer_size(link_.get()); }

int Connection::send(Channel channel, Bytes header, const void* payload, uint32_t length) {
  if (!payload && length > 0) return QAVRA_E_INVALID_PARAMETER;
  qxtrp_channel* const open_channel = channels_[static_cast<size_t>(channel)];
  if (!open_channel) return QAVRA_E_INVALID_HANDLE;
  const qxtrp_part parts[] = {{header.data(), static_cast<uint32_t>(header.size())}, {payload, length}};
  return qxtrp_channel_sendv(link_.get(), open_channel, std::span(parts, length > 0 ? 2 : 1));
}

int Connection::send_command(uint32_t word, const void* data, uint32_t length) {
  if (const int refusal = send_refusal()) return refusal;
  return send(Channel::kCommand, encode_command_word(word), data, data ? length : 0);
}

int Connection::send_frame(const QAVRAFRAMEINFO& info, const void* payload, size_t max_send_buffer) {
  if (const int refusal = send_refusal()) return refusal;
  if (info.media > kMediaLastVideo) return QAVRA_E_INVALID_PARAMETER;
  if (is_video(info.media)) return send_video(info, payload, max_send_buffer);
  return send(Channel::kAudio, encode_frame_header(info), payload, info.length);
}

int Connection::send_video(const QAVRAFRAMEINFO& info, const void* payload, size_t max_send_buffer) {
  const auto stream_bit = static_cast<uint16_t>(1u << info.stream_id % kMaskBits);
  const bool fits = send_buffer_used() + info.length + kSendHeadroomBytes <= max_send_buffer;

  const std::lock_guard lock(mask_mutex_);
  const bool allowed = (info.flags & kFrameFlagKey) || (!(key_frame_mask_ & stream_bit) && fits);
  const int result = allowed ? send(Channel::kVideo, encode_frame_header(info), payload, info.length) : QAVRA_E_BUSY;
  // A delta that follows a missing frame would decode to a broken picture, whyever that frame is missing.
  key_frame_mask_ = result < 0 ? key_frame_mask_ | stream_bit : key_frame_mask_ & ~stream_bit;
  return result;
}

}  // namespace qavra::engine
