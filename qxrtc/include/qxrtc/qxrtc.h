/* libqxrtc: WebRTC data channels (ICE, DTLS, SCTP) and a signalling client, behind 60 C functions.
 *
 * Threads. Every function may be called from any thread, also from inside a callback, and none
 * waits on the network. Every callback runs on the library's one internal thread and never inside
 * the call that caused it; the two exceptions are noted at webrtc_qavra_signal_events_list and
 * under "Exit". A callback that blocks holds up every connection of the process.
 *
 * Closing. Once webrtc_destroy_peer_connection, webrtc_dc_close, webrtc_session_close or
 * webrtc_signal_close has returned, no further callback of that object starts, also when the call
 * was made from inside a callback. Called on any other thread, they also wait until a running
 * callback of that object (and only of that object) has returned, so hold no lock that such a
 * callback takes. No other function waits for a callback, except where it says so.
 *
 * Handles are never reused and are checked at each call: one that is NULL, closed or destroyed
 * gives WEBRTC_ERROR_INVALID_HANDLE, NULL, 0 or nothing, even when the close is concurrent.
 *
 * Texts and records handed in are copied. Those handed to a callback are valid until it returns.
 * Any callback may be NULL unless noted.
 *
 * Exit. The process may exit at any time. An exit handler then stops all callbacks, gives open
 * connections about a second to tell their peers, and halts the internal thread. From then on the
 * `finished` callback of a close runs inside that close, so that nobody waits for it in vain.
 *
 * Environment, read for each new connection: QXRTC_BIND_ADDRESS (gather candidates on this address
 * only) and QAVRA_CA_FILE (PEM roots that signalling trusts besides the system's).
 */
#ifndef QXRTC_QXRTC_H
#define QXRTC_QXRTC_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#define QXRTC_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handles ---- */

typedef struct webrtc_pc_factory webrtc_pc_factory;
typedef struct webrtc_peer_connection webrtc_peer_connection;
typedef struct webrtc_configuration webrtc_configuration;
typedef struct webrtc_data_channel webrtc_data_channel;
typedef struct webrtc_signal_listener webrtc_signal_listener;
typedef struct webrtc_signal_session webrtc_signal_session;
typedef struct webrtc_rtc_thread webrtc_rtc_thread;

/* ---- Constants ---- */

enum { WEBRTC_C_API_VERSION = 1, WEBRTC_MAX_MESSAGE_SIZE = 16 * 1024 * 1024 };

/* Results. Those of webrtc_dc_send reach the engine's callers unchanged, hence its numbering. */
enum {
  WEBRTC_OK = 0,
  WEBRTC_ERROR_INVALID_STATE = -40001,
  WEBRTC_ERROR_INVALID_HANDLE = -40002,
  WEBRTC_ERROR_INVALID_ARGUMENT = -40003,
  WEBRTC_ERROR_BUSY = -40006,
  WEBRTC_ERROR_CLOSED = -40008,
  WEBRTC_ERROR_INTERNAL = -40010
};

/* Values of `on_event`. At most one is reported, and it ends the connection. The peer-connection
 * state follows it: closed after PEER_CLOSED, failed after the others. */
enum {
  WEBRTC_EVENT_LOCAL_FAILURE = -7,  /* no socket, no usable address */
  WEBRTC_EVENT_PEER_CLOSED = -8,    /* after the last message that the peer sent */
  WEBRTC_EVENT_PROTOCOL_ERROR = -9, /* wrong certificate, failed handshake, oversized message */
  WEBRTC_EVENT_PEER_SILENT = -11    /* nothing authentic has arrived for 10 s */
};

enum { WEBRTC_SDP_OFFER = 0, WEBRTC_SDP_PROVISIONAL_ANSWER = 1, WEBRTC_SDP_ANSWER = 2 };

enum { WEBRTC_GATHERING_STATE_NEW = 0, WEBRTC_GATHERING_STATE_GATHERING = 1, WEBRTC_GATHERING_STATE_COMPLETE = 2 };

enum {
  WEBRTC_ICE_STATE_NEW = 0,
  WEBRTC_ICE_STATE_CHECKING = 1,
  WEBRTC_ICE_STATE_CONNECTED = 2,
  WEBRTC_ICE_STATE_COMPLETED = 3,
  WEBRTC_ICE_STATE_FAILED = 4,
  WEBRTC_ICE_STATE_DISCONNECTED = 5,
  WEBRTC_ICE_STATE_CLOSED = 6
};

enum {
  WEBRTC_PEER_STATE_NEW = 0,
  WEBRTC_PEER_STATE_CONNECTING = 1,
  WEBRTC_PEER_STATE_CONNECTED = 2,
  WEBRTC_PEER_STATE_DISCONNECTED = 3,
  WEBRTC_PEER_STATE_FAILED = 4,
  WEBRTC_PEER_STATE_CLOSED = 5
};

enum {
  WEBRTC_SIGNALING_STATE_STABLE = 0,
  WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER = 1,
  WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER = 3
};

enum {
  WEBRTC_LOG_VERBOSE = 0,
  WEBRTC_LOG_INFO = 1,
  WEBRTC_LOG_WARNING = 2,
  WEBRTC_LOG_ERROR = 3,
  WEBRTC_LOG_NONE = 4 /* as a minimum severity: pass nothing on */
};

enum { WEBRTC_TCP_CANDIDATES_ENABLED = 0, WEBRTC_TCP_CANDIDATES_DISABLED = 1 };
enum { WEBRTC_SERVER_KIND_STUN = 0, WEBRTC_SERVER_KIND_TURN = 1 };
enum { WEBRTC_SERVER_TRANSPORT_UDP = 0, WEBRTC_SERVER_TRANSPORT_TCP = 20 };
enum { WEBRTC_SERVER_EVENT_REPORT_URL = 1 };
enum { WEBRTC_SIGNAL_CALLBACK_ON_RTC_THREAD = 0 };

/* Names of signalling events, with what `payload` points to. A caller sees "turn", "answer" and
 * then candidates; a callee "call", "turn" and then candidates. */
#define WEBRTC_SIGNAL_CALL "call"           /* the offer, as text */
#define WEBRTC_SIGNAL_TURN "turn"           /* a webrtc_turn_info; also sent with no servers */
#define WEBRTC_SIGNAL_ANSWER "answer"       /* the answer, as text */
#define WEBRTC_SIGNAL_CANDIDATE "candidate" /* JSON: candidate, sdpMid, sdpMLineIndex */
#define WEBRTC_SIGNAL_EVENTS "events"       /* text for webrtc_qavra_signal_events_list */
#define WEBRTC_SIGNAL_TIMEOUT "timeout"     /* NULL: the call ended with no link reported */
#define WEBRTC_SIGNAL_ERROR "error"         /* text: the server refused or was not reached */

/* ---- Records ---- */

typedef struct webrtc_pc_callbacks {
  void (*on_event)(void* context, int32_t event);
  /* A channel of either side is open. Set its message callback before returning. */
  void (*on_data_channel)(void* context, webrtc_data_channel* channel);
  void (*on_ice_gathering_state)(void* context, int32_t state);
  void (*on_ice_connection_state)(void* context, int32_t state);
  void (*on_peer_connection_state)(void* context, int32_t state);
  void (*on_signaling_state)(void* context, int32_t state);
  void (*on_selected_candidate_pair)(void* context, const char* local, const char* remote);
  void (*on_ice_candidate)(void* context, const char* candidate);
  void* reserved; /* NULL */
  /* Every 100 ms from creation until webrtc_pc_stop_timer. */
  void (*on_timer)(void* context);
  void* context;
} webrtc_pc_callbacks;

typedef struct webrtc_dc_message_callback {
  void (*on_message)(void* context, const void* data, size_t length);
  void* context;
} webrtc_dc_message_callback;

/* What the signalling server asks of a connection. Hand it to webrtc_set_server_ext_data whole. */
typedef struct webrtc_server_ext_data {
  uint32_t kcp_param;     /* no effect: SCTP is the only transport */
  uint16_t encrypt_level; /* no effect: DTLS is always on */
  uint8_t reserved[18];
  uint8_t force_dtls;  /* always 1 */
  uint8_t relay_only;  /* non-zero: use TURN candidates only */
  uint16_t link_param; /* non-zero: the server asks for TCP candidates */
} webrtc_server_ext_data;

typedef struct webrtc_signal_event_data {
  const char* remote_id; /* the caller's app id, or for a caller the peer id */
  const char* local_id;
  const void* payload;
  webrtc_server_ext_data ext_data; /* filled for "turn" */
} webrtc_signal_event_data;

typedef struct webrtc_turn_server {
  uint8_t reserved;
  char host[62];
  char username[62];
  char password[61];
  uint16_t port;
  uint8_t kind;      /* WEBRTC_SERVER_KIND_* */
  uint8_t transport; /* WEBRTC_SERVER_TRANSPORT_* */
  uint8_t has_server_ip;
  char server_ip[61];
} webrtc_turn_server;

typedef struct webrtc_turn_info {
  uint8_t server_count;
  const webrtc_turn_server* servers;
  const char* text; /* for statistics; may be NULL */
} webrtc_turn_info;

typedef struct webrtc_server_event {
  uint16_t type;
  uint16_t timestamp;
  const char* data; /* may be NULL */
} webrtc_server_event;

#define QXRTC_PIN(record, field, offset) \
  static_assert(offsetof(record, field) == (offset), #record "." #field " has moved")
QXRTC_PIN(webrtc_pc_callbacks, on_event, 0);
QXRTC_PIN(webrtc_pc_callbacks, on_data_channel, 8);
QXRTC_PIN(webrtc_pc_callbacks, on_ice_gathering_state, 16);
QXRTC_PIN(webrtc_pc_callbacks, on_ice_connection_state, 24);
QXRTC_PIN(webrtc_pc_callbacks, on_peer_connection_state, 32);
QXRTC_PIN(webrtc_pc_callbacks, on_signaling_state, 40);
QXRTC_PIN(webrtc_pc_callbacks, on_selected_candidate_pair, 48);
QXRTC_PIN(webrtc_pc_callbacks, on_ice_candidate, 56);
QXRTC_PIN(webrtc_pc_callbacks, on_timer, 72);
QXRTC_PIN(webrtc_pc_callbacks, context, 80);
QXRTC_PIN(webrtc_dc_message_callback, context, 8);
QXRTC_PIN(webrtc_server_ext_data, kcp_param, 0);
QXRTC_PIN(webrtc_server_ext_data, encrypt_level, 4);
QXRTC_PIN(webrtc_server_ext_data, force_dtls, 24);
QXRTC_PIN(webrtc_server_ext_data, link_param, 26);
QXRTC_PIN(webrtc_signal_event_data, remote_id, 0);
QXRTC_PIN(webrtc_signal_event_data, local_id, 8);
QXRTC_PIN(webrtc_signal_event_data, payload, 16);
QXRTC_PIN(webrtc_signal_event_data, ext_data, 24);
QXRTC_PIN(webrtc_turn_server, host, 1);
QXRTC_PIN(webrtc_turn_server, username, 63);
QXRTC_PIN(webrtc_turn_server, password, 125);
QXRTC_PIN(webrtc_turn_server, port, 186);
QXRTC_PIN(webrtc_turn_server, kind, 188);
QXRTC_PIN(webrtc_turn_server, transport, 189);
QXRTC_PIN(webrtc_turn_server, has_server_ip, 190);
QXRTC_PIN(webrtc_turn_server, server_ip, 191);
QXRTC_PIN(webrtc_turn_info, server_count, 0);
QXRTC_PIN(webrtc_turn_info, servers, 8);
QXRTC_PIN(webrtc_turn_info, text, 16);
QXRTC_PIN(webrtc_server_event, timestamp, 2);
QXRTC_PIN(webrtc_server_event, data, 8);
static_assert(sizeof(webrtc_turn_server) == 252, "entries follow each other every 252 bytes");
#undef QXRTC_PIN

typedef void (*webrtc_sdp_success_callback)(void* context, const char* sdp);
typedef void (*webrtc_sdp_failure_callback)(void* context, const char* error);
typedef void (*webrtc_signal_callback)(webrtc_signal_session* session, void* context, const char* event,
                                       const webrtc_signal_event_data* data);
typedef void (*webrtc_finished_callback)(void* context);
typedef void (*webrtc_server_event_callback)(void* context, const webrtc_server_event* event);
typedef void (*webrtc_log_callback)(const char* text, int32_t severity);

/* ---- The library ---- */

/* Starts the internal thread. `max_send_buffer` (not 0) bounds the send queue of each channel of
 * the factories made afterwards. */
QXRTC_API int32_t webrtc_init(size_t max_send_buffer);
/* Refuses new factories until the next webrtc_init. What exists goes on working. */
QXRTC_API void webrtc_uninit(void);
QXRTC_API int32_t webrtc_c_api_version(void);
/* A monotonic clock; never 0. */
QXRTC_API int64_t webrtc_time_ms(void);

/* There is one thread: both functions name it, and destroying the handle leaves it running. */
QXRTC_API webrtc_rtc_thread* webrtc_get_internal_rtc_thread(void);
QXRTC_API webrtc_rtc_thread* webrtc_create_rtc_thread(void);
QXRTC_API void webrtc_destroy_rtc_thread(webrtc_rtc_thread* thread);

/* Replaces the log callback. Lines have no line end and hold no secret. A line that is being
 * delivered on the internal thread may still reach the earlier callback. */
QXRTC_API void webrtc_set_log_callback(webrtc_log_callback callback, int32_t min_severity);
QXRTC_API void webrtc_remove_log_callback(void);

/* ---- Peer connections ---- */

/* A factory holds the DTLS certificate of its connections, which may outlive it. NULL before
 * webrtc_init. */
QXRTC_API webrtc_pc_factory* webrtc_create_pc_factory(void);
QXRTC_API void webrtc_destroy_pc_factory(webrtc_pc_factory* factory);

/* `configuration` is NULL, or another connection's, which is copied. NULL on failure. */
QXRTC_API webrtc_peer_connection* webrtc_create_peer_connection(webrtc_pc_factory* factory,
                                                                const webrtc_pc_callbacks* callbacks,
                                                                const webrtc_configuration* configuration);
/* Ends the connection, its channels and its configuration, and all their callbacks, a pending
 * offer's or answer's included. Messages already accepted get a second to reach the peer, which
 * then sees WEBRTC_EVENT_PEER_CLOSED. */
QXRTC_API void webrtc_destroy_peer_connection(webrtc_peer_connection* pc);
/* No timer callback starts afterwards; on another thread it waits for a running one. */
QXRTC_API void webrtc_pc_stop_timer(webrtc_peer_connection* pc);
/* A number, unique in the process, that names the connection in log lines. */
QXRTC_API uint64_t webrtc_get_pc_log_id(webrtc_peer_connection* pc);

/* After WEBRTC_OK exactly one of the two callbacks follows, unless the connection is destroyed
 * first. An answer needs an applied remote offer. Neither text holds candidates. */
QXRTC_API int32_t webrtc_create_offer(webrtc_peer_connection* pc, webrtc_sdp_success_callback on_success,
                                      webrtc_sdp_failure_callback on_failure, void* context);
QXRTC_API int32_t webrtc_create_answer(webrtc_peer_connection* pc, webrtc_sdp_success_callback on_success,
                                       webrtc_sdp_failure_callback on_failure, void* context);
/* Applies the text that this connection created and starts gathering. `type` is a WEBRTC_SDP_*;
 * a provisional answer counts as the answer. There is no renegotiation. */
QXRTC_API int32_t webrtc_set_local_sdp(webrtc_peer_connection* pc, const char* sdp, int32_t type);
QXRTC_API int32_t webrtc_set_remote_sdp(webrtc_peer_connection* pc, const char* sdp, int32_t type);
/* May be called before either description is applied. There is one media section, so `mid` and
 * `line_index` are not read. */
QXRTC_API int32_t webrtc_add_ice_candidate(webrtc_peer_connection* pc, const char* candidate, const char* mid,
                                           int32_t line_index);

/* Each writes a NUL-terminated text and returns its length, or a negative result when it does not
 * fit: the applied local description, the selected candidate pair (JSON), the counters (JSON). */
QXRTC_API int32_t webrtc_get_local_sdp(webrtc_peer_connection* pc, char* buffer, size_t capacity);
QXRTC_API int32_t webrtc_get_connection_info(webrtc_peer_connection* pc, char* buffer, size_t capacity);
QXRTC_API int32_t webrtc_get_stats(webrtc_peer_connection* pc, char* buffer, size_t capacity);

/* ---- Configuration: takes effect when the local description is applied ---- */

/* The connection's draft configuration. The connection owns it. */
QXRTC_API webrtc_configuration* webrtc_get_configuration(webrtc_peer_connection* pc);
/* Applies the draft. WEBRTC_ERROR_INVALID_STATE once gathering has started. */
QXRTC_API int32_t webrtc_set_configuration(webrtc_peer_connection* pc, const webrtc_configuration* configuration);
/* `url` is "stun:host[:port]" or "turn:host[:port]", with an optional "?transport=udp" or "tcp". */
QXRTC_API int32_t webrtc_config_add_ice_server(webrtc_configuration* configuration, const char* url,
                                               const char* username, const char* password);
/* A WEBRTC_TCP_CANDIDATES_*; disabled by default. TURN over TCP works with either. */
QXRTC_API int32_t webrtc_config_set_tcp_candidate_policy(webrtc_configuration* configuration, int32_t policy);
/* The address of the server last added to the draft, which spares resolving its name. */
QXRTC_API int32_t webrtc_add_turn_server_ip(webrtc_peer_connection* pc, const char* ip);
/* `count` is the number of records at `data`: 1. */
QXRTC_API int32_t webrtc_set_server_ext_data(webrtc_peer_connection* pc, const webrtc_server_ext_data* data,
                                             int32_t count);

/* ---- Data channels: reliable and ordered ---- */

/* Requests a channel, at any time. Its handle arrives through `on_data_channel`. */
QXRTC_API int32_t webrtc_create_data_channel(webrtc_peer_connection* pc, const char* label);
/* Messages that arrive while no callback is set are dropped. NULL clears it. */
QXRTC_API int32_t webrtc_dc_set_message_callback(webrtc_peer_connection* pc, webrtc_data_channel* channel,
                                                 const webrtc_dc_message_callback* callback);
/* Queues one binary message and returns WEBRTC_OK. A message larger than the peer takes answers
 * WEBRTC_ERROR_INVALID_ARGUMENT, and the channel goes on: the limit is the peer's
 * a=max-message-size (64 KiB when it names none, WEBRTC_MAX_MESSAGE_SIZE when it names 0 or more),
 * and this library announces WEBRTC_MAX_MESSAGE_SIZE. An empty queue takes any one message; one
 * that would overflow answers WEBRTC_ERROR_BUSY. After the peer closed the channel, or the
 * connection ended: WEBRTC_ERROR_CLOSED. */
QXRTC_API int32_t webrtc_dc_send(webrtc_data_channel* channel, const void* data, size_t length);
/* Valid until the channel is closed or its connection destroyed. */
QXRTC_API const char* webrtc_dc_get_label(webrtc_data_channel* channel);
/* Bytes in the send queue. */
QXRTC_API uint64_t webrtc_dc_get_buffered_amount(webrtc_data_channel* channel);
/* Ends the handle and its message callback. Queued messages are still sent. */
QXRTC_API void webrtc_dc_close(webrtc_data_channel* channel);

/* ---- Signalling: `address` is a "wss://" URL; `thread` is NULL or the internal thread ---- */

/* Needs webrtc_init. Until it is called, and after webrtc_signal_uninit, listen and call fail. */
QXRTC_API int32_t webrtc_signal_init(void);
QXRTC_API void webrtc_signal_uninit(void);
/* Accepts only WEBRTC_SIGNAL_CALLBACK_ON_RTC_THREAD. */
QXRTC_API int32_t webrtc_signal_set_callback_type(int32_t type);

/* Registers as `device_id`, in the background, and again whenever the link is lost. The server
 * holds calls meanwhile. `callback` (not NULL) gets the "call" event of each new session and takes
 * the session by calling webrtc_session_set_callback before it returns; a session that is not
 * taken is dropped, one that is taken must be closed. NULL for bad arguments. */
QXRTC_API webrtc_signal_listener* webrtc_signal_listen(const char* address, const char* token, const char* device_id,
                                                       uint16_t flags, webrtc_signal_callback callback, void* context,
                                                       webrtc_rtc_thread* thread);
/* Tells the server the listener's new flags. */
QXRTC_API int32_t webrtc_signal_set_device_type(webrtc_signal_listener* listener, uint16_t flags);
/* Stops listening. Sessions already taken stay valid, though nothing more reaches them, and their
 * connections are not touched. `finished` is called once, later, on the internal thread. */
QXRTC_API void webrtc_signal_close(webrtc_signal_listener* listener, webrtc_finished_callback finished, void* context);

/* Calls `peer_id`, in the background. "timeout" follows after `timeout_ms` (0: 30 s) unless a link
 * was reported. `call_value` and `debug` are only logged. NULL for bad arguments. */
QXRTC_API webrtc_signal_session* webrtc_signal_call(const char* address, const char* token, const char* app_id,
                                                    const char* peer_id, const char* offer,
                                                    webrtc_signal_callback callback, void* context, uint32_t timeout_ms,
                                                    uint16_t call_value, uint8_t debug, webrtc_rtc_thread* thread);
/* WEBRTC_ERROR_CLOSED when the listener has lost its link or is closed. */
QXRTC_API int32_t webrtc_signal_send_answer(webrtc_signal_session* session, const char* answer);
QXRTC_API int32_t webrtc_signal_send_candidates(webrtc_signal_session* session, const char* const* candidates,
                                                int32_t count);
/* The session's later events go to `callback`. */
QXRTC_API int32_t webrtc_session_set_callback(webrtc_signal_session* session, webrtc_signal_callback callback,
                                              void* context);
/* Names the call at both ends and in the server's log. Valid until the session is closed. */
QXRTC_API const char* webrtc_session_get_callid(webrtc_signal_session* session);
/* The peers have found each other: no "timeout" follows. */
QXRTC_API void webrtc_session_report_p2p_link_success(webrtc_signal_session* session);
/* Notes the channel in the log, under the call's id. */
QXRTC_API void webrtc_session_report_data_channel_created(webrtc_signal_session* session, const char* label);
/* Ends the session; the peer connection is not touched. `finished` is called once, later, on the
 * internal thread and outside any other callback, even for a handle that is no longer valid. */
QXRTC_API void webrtc_session_close(webrtc_signal_session* session, webrtc_finished_callback finished, void* context);
/* Writes `app_id` with a random suffix, so that two calls of one application can be told apart. */
QXRTC_API int32_t webrtc_generate_enhanced_appid(const char* app_id, char* buffer, size_t capacity);

/* ---- Statistics: a bounded record per id, reported to the log callback and sent nowhere ---- */

/* Entries for an id without a record are dropped. Destroying a record reports what it holds. */
QXRTC_API void webrtc_qavra_create_conn_stat(const char* id, const char* local_name, const char* remote_name);
QXRTC_API void webrtc_qavra_destroy_conn_stat(const char* id);
QXRTC_API void webrtc_qavra_conn_stat_report_and_reset(const char* id);
/* The URL is noted in the record and never contacted. */
QXRTC_API void webrtc_qavra_conn_stat_set_report_url(const char* id, const char* url);
QXRTC_API void webrtc_qavra_add_app_event_stat(const char* id, int32_t code, const char* text);
QXRTC_API void webrtc_qavra_add_app_elaps_stat(const char* id, int32_t code, int64_t elapsed_ms);
QXRTC_API void webrtc_qavra_add_device_event_stat(const char* id, int32_t code, int64_t time, const char* text);
/* A distribution keeps the count, least, greatest and mean of its values. */
QXRTC_API void webrtc_qavra_add_app_distribution_stat(const char* id, int32_t code, int64_t value);
QXRTC_API void webrtc_qavra_reset_app_distribution_stat(const char* id, int32_t code);
/* Calls `callback` for each event of an "events" payload, inside this call. */
QXRTC_API int32_t webrtc_qavra_signal_events_list(const char* events, webrtc_server_event_callback callback,
                                                  void* context);

#ifdef __cplusplus
}
#endif

#endif /* QXRTC_QXRTC_H */
