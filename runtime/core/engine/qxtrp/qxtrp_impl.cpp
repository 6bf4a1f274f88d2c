#include "engine/qxtrp/qxtrp_impl.h"

#include <array>
#include <utility>

namespace qavra::engine {
namespace {

constexpr size_t kStatsBytes = 4096;

void pass_on_stats(qxtrp_connection& connection, qxtrp_stats_callback callback, void* context) {
  std::array<char, kStatsBytes> text{};
  const int length = rtc.webrtc_get_stats(connection.pc, text.data(), text.size());
  if (length > 0) callback(&connection, context, text.data(), length);
}

/// Ends what the library holds for the connection. No callback of it follows.
void release_peer_connection(qxtrp_connection& connection) {
  for (const auto& channel : connection.channels) rtc.webrtc_dc_close(channel->handle);
  if (connection.pc) rtc.webrtc_destroy_peer_connection(connection.pc);
}

/// The record may be gone when this returns.
void finish_destroy(qxtrp_connection& connection) {
  const auto last_share = std::move(connection.self);
  if (!connection.stat_id.empty()) rtc.webrtc_qavra_destroy_conn_stat(connection.stat_id.c_str());
  if (const auto [finish, context] = connection.on_finish; finish) finish(context);
}

/// The channels are closed here, on the library's thread, rather than by whoever asked for the destroy: on any other
/// thread a close waits for a running message callback, and with it for application code and its locks.
void on_session_closed(void* context) {
  auto& connection = *static_cast<qxtrp_connection*>(context);
  const auto log_id = connection.log_id;
  release_peer_connection(connection);
  finish_destroy(connection);
  qxtrp_log(kPluginMilestone, "QXTRP: Connection destroyed peer_connection=%llu\n", log_id);
}

}  // namespace

void qxtrp_connection_set_on_error(qxtrp_connection* connection, qxtrp_error_callback callback, void* context) {
  if (connection) connection->on_error = {callback, context};
}

void qxtrp_connection_set_on_channel(qxtrp_connection* connection, qxtrp_channel_callback callback, void* context) {
  if (connection) connection->on_channel = {callback, context};
}

void qxtrp_connection_destroy(qxtrp_connection* connection, qxtrp_stats_callback stats, void* stats_context,
                              qxtrp_finish_callback finish, void* finish_context) noexcept {
  if (!connection || connection->destroying.exchange(true)) return;
  const auto log_id = connection->log_id;
  auto* const finish_address = reinterpret_cast<void*>(finish);
  qxtrp_log(kPluginMilestone, "QXTRP: Destroying connection peer_connection=%llu session=%p finish_cb=%p\n", log_id,
            static_cast<void*>(connection->session), finish_address);
  connection->on_finish = {finish, finish_context};
  record(*connection, AppEvent::kClosing, "closing");
  if (stats) pass_on_stats(*connection, stats, stats_context);

  // The offer's callback may be making a session just now. Once the peer connection is gone, it has done so or never
  // will.
  if (!connection->session) release_peer_connection(*connection);

  if (webrtc_signal_session* const session = connection->session) {
    qxtrp_log(kPluginMilestone, "QXTRP: Closing session asynchronously peer_connection=%llu session=%p finish_cb=%p\n",
              log_id, static_cast<void*>(session), finish_address);
    rtc.webrtc_session_close(session, on_session_closed, connection);
    return;
  }
  qxtrp_log(kPluginMilestone, "QXTRP: No session, sync cleanup peer_connection=%llu finish_cb=%p\n", log_id,
            finish_address);
  finish_destroy(*connection);
  qxtrp_log(kPluginMilestone, "QXTRP: Connection destroyed (no session) peer_connection=%llu\n", log_id);
}

void give_up_call(qxtrp_connection& connection) {
  qxtrp_connection_destroy(&connection, nullptr, nullptr, nullptr, nullptr);
}

void report_error(qxtrp_connection& connection, int32_t code) {
  if (connection.listener) return give_up_call(connection);
  const auto [on_error, context] = connection.on_error;
  if (on_error && !connection.error_reported.exchange(true)) on_error(&connection, context, code);
}

void record(const qxtrp_connection& connection, AppEvent event, const char* text) {
  if (connection.stat_id.empty()) return;
  rtc.webrtc_qavra_add_app_event_stat(connection.stat_id.c_str(), static_cast<int32_t>(event), text);
}

void record(const qxtrp_connection& connection, DeviceEvent event, const char* text) {
  if (connection.stat_id.empty()) return;
  rtc.webrtc_qavra_add_device_event_stat(connection.stat_id.c_str(), static_cast<int32_t>(event), SA_time(nullptr),
                                         text);
}

}  // namespace qavra::engine
