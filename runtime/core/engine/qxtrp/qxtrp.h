#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

/// The WebRTC plug-in: peer connections, their data channels and the signalling listener, over the sibling library.
///
/// It starts no thread. Callbacks run on the library's thread unless noted, and never under a lock. A null connection,
/// channel or listener is refused or ignored.
namespace qavra::engine {

struct qxtrp_connection;
struct qxtrp_channel;
struct qxtrp_listener;

/// What a connection reports, besides the negative events of the library.
enum : int32_t {
  QXTRP_E_FAILED = -1,  ///< Also: no signalling session could be made.
  QXTRP_E_OFFER_FAILED = -10006,
  QXTRP_E_ANSWER_NOT_SENT = -20006,
  QXTRP_E_LINK_FAILED = -40800,
  // The connect time-out, by the furthest stage reached.
  QXTRP_E_TIMEOUT = -5,
  QXTRP_E_TIMEOUT_CALL_SENT = -10005,
  QXTRP_E_TIMEOUT_ANSWER_SENT = -20005,
  QXTRP_E_TIMEOUT_GATHERING = -30005,
  QXTRP_E_TIMEOUT_CHECKING = -40005,
};

/// From the offer or the incoming call to the first open channel.
inline constexpr uint32_t kConnectTimeoutMs = 10000;

using qxtrp_error_callback = void (*)(qxtrp_connection* connection, void* context, int32_t code);
using qxtrp_channel_callback = void (*)(qxtrp_connection* connection, qxtrp_channel* channel, void* context);
using qxtrp_data_callback = void (*)(qxtrp_connection* connection, qxtrp_channel* channel, void* context,
                                     const void* data, uint32_t length);
using qxtrp_stats_callback = void (*)(qxtrp_connection* connection, void* context, const char* text, int length);
using qxtrp_finish_callback = void (*)(void* context);
/// Must set the connection's callbacks before it returns, and takes over the duty to destroy it.
using qxtrp_accept_callback = void (*)(void* value, const std::shared_ptr<qxtrp_connection>& connection);

/// Loads and starts the library, once. A failure is logged, and the next call tries again.
void qxtrp_init(size_t max_send_buffer);
void qxtrp_set_log_level(int level);

/// A connection in the caller's role, or null. It runs until qxtrp_connection_destroy; the pointer keeps its record and
/// those of its channels valid beyond that, so that a send may race with the destroy.
std::shared_ptr<qxtrp_connection> qxtrp_connection_new();

/// Set these two before the call, or inside the accept callback. A connection reports at most one error, which
/// releases nothing.
void qxtrp_connection_set_on_error(qxtrp_connection* connection, qxtrp_error_callback callback, void* context);
void qxtrp_connection_set_on_channel(qxtrp_connection* connection, qxtrp_channel_callback callback, void* context);

/// Starts the outgoing call. An offer that cannot be started is reported inside this call. A time-out of 0 is none.
void qxtrp_connection_call(qxtrp_connection* connection, const char* signal_address, const char* signal_token,
                           const char* app_id, const char* peer_id, uint32_t call_value, uint32_t timeout_ms);

/// Ends the connection, from any thread or callback; further calls do nothing. `finish` is its last callback, and runs
/// inside this call if there is no signalling session.
void qxtrp_connection_destroy(qxtrp_connection* connection, qxtrp_stats_callback stats, void* stats_context,
                              qxtrp_finish_callback finish, void* finish_context) noexcept;

/// Requests a channel. It is reported through the channel callback once it is open.
void qxtrp_channel_new(qxtrp_connection* connection, const char* label);
const char* qxtrp_channel_get_label(const qxtrp_channel* channel);
/// Call it inside the channel callback.
void qxtrp_channel_set_on_data(qxtrp_connection* connection, qxtrp_channel* channel, qxtrp_data_callback callback,
                               void* context);

struct qxtrp_part {
  const void* data;
  uint32_t length;
};

/// Sends the parts as one message, from any thread. Returns the library's result or QXTRP_E_FAILED.
int qxtrp_channel_sendv(qxtrp_connection* connection, qxtrp_channel* channel, std::span<const qxtrp_part> parts);
/// Always 0: the library bounds its send queues itself.
size_t qxtrp_channel_get_used_send_buffer_size(const qxtrp_connection* connection);

enum class ListenerOption { kShareThread, kDeviceType, kWakeup, kFlagBit0 };

/// A listener that lives until qxtrp_close, or null. One thread at a time may use it. The maximum is not enforced.
qxtrp_listener* qxtrp_listener_new(int max_connections);
void qxtrp_listener_set_opt(qxtrp_listener* listener, ListenerOption option, int value);
/// These two return 0 or QXTRP_E_FAILED. A call reaches `callback` once it is answered, before its channels open.
int qxtrp_listener_bind(qxtrp_listener* listener, const char* signal_address, const char* signal_token,
                        const char* device_id, qxtrp_accept_callback callback, void* value);
int qxtrp_listen(qxtrp_listener* listener);
/// Calls not yet answered are given up. `finish` runs once: later if it was listening, else inside this call.
void qxtrp_close(qxtrp_listener* listener, qxtrp_finish_callback finish, void* context);

}  // namespace qavra::engine
