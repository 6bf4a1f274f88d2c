/*
 * Handles the data channels of a connection: requesting them, accepting those that open, and
 * passing messages both ways. A request creates no qxtrp_channel; on_data_channel does so when the
 * library reports the channel, then registers on_message with its address. A caller also notes the
 * labels it asked for, and these decide when it counts as connected.
 */
#include <cstring>

#include "engine/qxtrp/qxtrp_impl.h"
#include "engine/text.h"
#include "foundation/ownership.h"

namespace qavra::engine {
namespace {

constexpr size_t kMaxChannels = 32;
constexpr size_t kMaxLabelLength = 15;

void on_message(void* context, const void* data, size_t length) {
  auto& channel = *static_cast<qxtrp_channel*>(context);
  // Works on a copy, so the application may replace the callback from within it.
  const auto [on_data, data_context] = channel.on_data;
  if (!on_data || channel.connection->destroying) return;
  // An exception from the application must not travel through the C library that called.
  guarded([&] {
    // Keeps the connection alive until the callback returns, even if the application drops its own
    // reference meanwhile.
    const auto connection = channel.connection->shared_from_this();
    on_data(connection.get(), &channel, data_context, data, static_cast<uint32_t>(length));
  });
}

// Joins the parts into one buffer and sends them as one message: parts of 3 and 5 bytes arrive as
// a single message of 8.
int send_gathered(webrtc_data_channel* handle, std::span<const qxtrp_part> parts) {
  size_t total = 0;
  for (const auto& part : parts) total += part.length;
  const Owned<char, My_free> message(static_cast<char*>(My_malloc(total)));
  if (!message) return QXTRP_E_FAILED;

  char* next = message.get();
  for (const auto& part : parts) {
    // An empty part may have a null pointer, which memcpy must not be given even for zero bytes.
    if (part.length > 0) std::memcpy(next, part.data, part.length);
    next += part.length;
  }
  return rtc.webrtc_dc_send(handle, message.get(), total);
}

}  // namespace

void qxtrp_channel_new(qxtrp_connection* connection, const char* label) {
  if (!connection || !label || !plugin_initialised()) return;
  if (!connection->pc) {
    qxtrp_log(kPluginError, "QXTRP: No peer connection for channel creation\n");
  } else if (connection->channels.size() >= kMaxChannels) {
    qxtrp_log(kPluginError, "QXTRP: Max channel count reached peer_connection=%llu\n", connection->log_id);
  } else {
    rtc.webrtc_create_data_channel(connection->pc, label);
    if (connection->caller) connection->awaited_labels.emplace_back(label);
    qxtrp_log(kPluginMilestone, "QXTRP: Requested data channel '%s' peer_connection=%llu\n", label, connection->log_id);
  }
}

// A caller that has some of its channels is not connected: the engine needs them all, and without the time-out a
// peer that never opens the rest would keep the connect pending for ever. A callee cannot know how many will come.
void on_data_channel(qxtrp_connection& connection, webrtc_data_channel* handle) {
  const char* const label = rtc.webrtc_dc_get_label(handle);
  // Uses the full label, as stored on request; the copy kept in the channel is cut to 15
  // characters.
  std::erase(connection.awaited_labels, or_else(label, ""));
  // A caller awaiting "a" and "b" keeps its timer running when "a" opens, and is connected once
  // "b" does. For a callee the first channel is enough.
  if (!connection.caller || connection.awaited_labels.empty()) {
    stop_connect_timer(connection);
    connection.channel_open = true;
  }
  if (connection.channels.size() >= kMaxChannels) return;

  // Each channel is allocated separately, so its address, which on_message and the application
  // hold, stays the same when the list grows.
  auto& channel = *connection.channels.emplace_back(std::make_unique<qxtrp_channel>());
  channel.handle = handle;
  channel.connection = &connection;
  channel.label = std::string_view(or_else(label, "")).substr(0, kMaxLabelLength);

  const webrtc_dc_message_callback receiver{on_message, &channel};
  rtc.webrtc_dc_set_message_callback(connection.pc, handle, &receiver);
  if (label && connection.session) {
    qxtrp_log(kPluginDetail, "QXTRP: Reporting data channel created: %s\n", label);
    rtc.webrtc_session_report_data_channel_created(connection.session, label);
  }
  qxtrp_log(kPluginMilestone, "QXTRP: Data channel open, notifying app label='%s' peer_connection=%llu\n",
            channel.label.c_str(), connection.log_id);
  // Comes last, so that the application gets a channel that is ready for use.
  if (const auto [on_channel, context] = connection.on_channel; on_channel) on_channel(&connection, &channel, context);
}

const char* qxtrp_channel_get_label(const qxtrp_channel* channel) { return channel ? channel->label.c_str() : ""; }

void qxtrp_channel_set_on_data(qxtrp_connection*, qxtrp_channel* channel, qxtrp_data_callback callback, void* context) {
  if (channel) channel->on_data = {callback, context};
}

int qxtrp_channel_sendv(qxtrp_connection*, qxtrp_channel* channel, std::span<const qxtrp_part> parts) {
  qxtrp_log(kPluginDetail, "qxtrp_channel_sendv enter\n");
  if (!channel || parts.empty()) {
    qxtrp_log(kPluginError, "qxtrp_channel_sendv error args...\n");
    return QXTRP_E_FAILED;
  }
  if (!channel->handle) {
    qxtrp_log(kPluginError, "qxtrp_channel_sendv no dc...\n");
    return QXTRP_E_FAILED;
  }
  // A single part needs no joining and is sent without a copy.
  if (parts.size() == 1) return rtc.webrtc_dc_send(channel->handle, parts[0].data, parts[0].length);
  return send_gathered(channel->handle, parts);
}

size_t qxtrp_channel_get_used_send_buffer_size(const qxtrp_connection*) { return 0; }

}  // namespace qavra::engine
