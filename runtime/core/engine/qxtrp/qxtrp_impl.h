#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "engine/qxtrp/qxtrp.h"
#include "engine/qxtrp/qxtrp_loader.h"
#include "engine/qxtrp/qxtrp_log.h"

/// The plug-in's records, and what its two roles share.
///
/// A connection needs no lock. Its fields are set up before the library can call back, and then belong to the library's
/// thread, which also runs the teardown; the few that other threads use are atomic. The library starts no callback of
/// an object once that is closed, and answers a closed handle with an error.
namespace qavra::engine {

inline constexpr const WebrtcFunctions& rtc = g_webrtc_funcs;

/// A callback with the context to hand back to it.
template <typename Function>
struct Slot {
  Function call = nullptr;
  void* context = nullptr;
};

struct qxtrp_channel {
  webrtc_data_channel* handle = nullptr;
  qxtrp_connection* connection = nullptr;
  Slot<qxtrp_data_callback> on_data;
  std::string label;
};

struct qxtrp_connection : std::enable_shared_from_this<qxtrp_connection> {
  webrtc_peer_connection* pc = nullptr;
  std::atomic<webrtc_signal_session*> session = nullptr;
  /// Set while an incoming call waits to be handed over; until then the plug-in itself must end it.
  std::shared_ptr<qxtrp_listener> listener;
  Slot<qxtrp_error_callback> on_error;
  Slot<qxtrp_channel_callback> on_channel;
  std::vector<std::unique_ptr<qxtrp_channel>> channels;
  /// A caller's channels that are requested and not yet open. Its connect time-out runs until there are none.
  std::vector<std::string> awaited_labels;
  uint32_t timeout_ms = kConnectTimeoutMs;
  int64_t start_time_ms = 0;  ///< 0 until the offer exists or the call has arrived.

  bool channel_open = false;  ///< A callee's first channel, or all of a caller's, is open.
  bool timer_done = false;
  std::atomic<bool> error_reported = false;
  bool caller = false;
  bool call_sent = false;
  bool answer_requested = false;
  bool answer_sent = false;
  bool gathering_started = false;
  bool checking_started = false;

  std::string local_sdp;
  std::string remote_offer;
  std::string signal_address;
  std::optional<std::string> signal_token;
  std::string app_id;
  std::string peer_id;
  uint32_t call_value = 0;
  std::string stat_id;  ///< Names the library's statistics record; empty while there is none.
  unsigned long long log_id = 0;

  std::atomic<bool> destroying = false;
  Slot<qxtrp_finish_callback> on_finish;
  /// The library's share: it holds this record's address until the teardown has finished.
  std::shared_ptr<qxtrp_connection> self;

  /// The role, as log lines name it.
  const char* role() const { return caller ? "[CALL]" : "[LISTEN]"; }
};

struct qxtrp_listener {
  webrtc_signal_listener* handle = nullptr;
  Slot<qxtrp_accept_callback> on_accept;
  uint16_t flags = 0;
  uint8_t share_thread = 0;  ///< Only logged.
  std::string device_id;
  std::string signal_address;
  std::optional<std::string> signal_token;

  std::atomic<bool> closed = false;
  /// Held until qxtrp_close. Calls that are still being answered hold shares of their own.
  std::shared_ptr<qxtrp_listener> self;
};

inline constexpr size_t kMaxSdpLength = 8191;

/// Null, after a log line, until qxtrp_init has succeeded.
webrtc_pc_factory* require_factory();
bool plugin_initialised();

/// Makes `Handler(connection, arguments...)` a callback for the library. The handler may destroy the connection, and is
/// not run once that has begun.
template <auto Handler, typename... Arguments>
void on_connection(void* context, Arguments... arguments) {
  guarded([&] {
    const auto connection = static_cast<qxtrp_connection*>(context)->shared_from_this();
    if (!connection->destroying) Handler(*connection, arguments...);
  });
}

/// The same for the events of a signalling session.
template <auto Handler>
void on_session_event(webrtc_signal_session*, void* context, const char* name, const webrtc_signal_event_data* event) {
  on_connection<Handler>(context, name, event);
}

/// Creates the peer connection with the callbacks that both roles use. False if the library refuses.
bool create_peer_connection(qxtrp_connection& connection);
void stop_connect_timer(qxtrp_connection& connection);
void on_data_channel(qxtrp_connection& connection, webrtc_data_channel* handle);

/// Takes the session of an incoming call and answers it.
void take_incoming_call(const std::shared_ptr<qxtrp_listener>& listener, webrtc_signal_session* session,
                        const webrtc_signal_event_data* event);

void report_error(qxtrp_connection& connection, int32_t code);
/// Releases an incoming call that nobody has been told of.
void give_up_call(qxtrp_connection& connection);

enum class AppEvent : int32_t {
  kCallStarted = 10,
  kAnswer = 11,
  kRemoteCandidate = 12,
  kIceServer = 13,
  kClosing = 15,
  kLinkParameter = 24,
  kKcpParameter = 25,
  kTurnInfo = 27,
};

enum class DeviceEvent : int32_t {
  kIncomingCall = 2,
  kSignalingState = 4,
  kIceState = 5,
  kPeerState = 6,
  kGatheringState = 7,
  kSelectedPair = 8,
};

/// Both add to the connection's statistics record, if it has one.
void record(const qxtrp_connection& connection, AppEvent event, const char* text);
void record(const qxtrp_connection& connection, DeviceEvent event, const char* text);

}  // namespace qavra::engine
