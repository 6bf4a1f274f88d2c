#pragma once

#include <cstddef>
#include <cstdint>

/// The peer transport engine: finds peers through the cloud connection service, opens peer
/// connections over the sibling WebRTC library and carries frames, commands and control words.
///
/// Threads. Every function may be called from any thread, also from inside a callback, and none
/// throws. The engine starts no thread: callbacks run one at a time on the WebRTC library's thread
/// unless their comment says otherwise, and never with an engine lock held. No function waits for a
/// running callback.
///
/// Handles. A connection handle is a number that is never used twice, not an address. Passing one
/// that was disconnected or freed is safe and answers QAVRA_E_INVALID_HANDLE. Whoever receives a
/// handle, from a connect completion or from `on_conn_accepted`, owes it one QaVraDisconnect, also
/// after `on_conn_error`; the engine frees it when `on_disconnected` has returned.
namespace qavra::engine {

struct _qavra_conn;

/// Results. Zero, or a byte count from a send, is success.
enum : int {
  QAVRA_E_OK = 0,
  QAVRA_E_NOT_INITIALIZED = -40001,
  QAVRA_E_INVALID_HANDLE = -40002,  ///< No such connection, or the channel is not open yet.
  QAVRA_E_INVALID_PARAMETER = -40003,
  QAVRA_E_TIMEOUTED = -40005,          ///< The connection attempt timed out.
  QAVRA_E_BUSY = -40006,               ///< Flow control or a full send queue refused the message.
  QAVRA_E_CONN_TIMEOUTCLOSE = -40007,  ///< Keep-alive or ICE time-out.
  QAVRA_E_CONN_REMOTECLOSE = -40008,
  QAVRA_E_CONN_OTHER_ERROR = -40009,
  QAVRA_E_LACK_OF_RESOURCE = -40010,  ///< Also: the WebRTC library could not be loaded.
  QAVRA_E_CACHE_EXPIRED = -40011,
  QAVRA_E_SERVER_ERROR = -40012,  ///< The peer lookup failed, for whatever reason.
  QAVRA_E_INTERNAL_ERROR = -40013,
  QAVRA_E_NO_SECRET_KEY = -40014,
  QAVRA_E_UNEXPECTED_RESPONSE = -40015,
};

/// A listener that could not be set up, or a send that the WebRTC library refused outright.
inline constexpr int kPluginFailed = -1;
/// The connection service's code for an expired token; it may come with either sign.
inline constexpr int kServiceTokenExpired = 40102;

/// Failures of the engine's HTTP client, which a device start returns unchanged.
enum HttpError : int {
  kHttpFailed = -1,  ///< TLS set-up failed, or the reply broke its framing.
  kHttpTimeout = -2,
  kHttpConnectionReset = -3,  ///< Also: the reply was cut short.
  kHttpUnresolved = -5,
  kHttpConnectFailed = -6,
  kHttpHandshakeFailed = -7,  ///< Also: the server's certificate does not verify.
  kHttpSendFailed = -8,
  kHttpNoSocket = -10,
  kHttpRefused = -11,
  kHttpIoError = -13,
  kHttpBadUrl = -102,  ///< Also: the request head is too long or would be malformed.
};

/// Options of QaVraSetOption. Texts are passed as `const char*`, the others as `const int*`.
enum QAVRAOPTION : int {
  QAVRA_OPT_SERVICE_ENDPOINT = 1,    ///< "http://" or "https://" URL of at most 127 characters.
  QAVRA_OPT_SECRET_KEY = 2,          ///< Text of 1 to 63 characters.
  QAVRA_OPT_MAX_CONNECTIONS = 3,     ///< Default 5. Not enforced.
  QAVRA_OPT_NETWORK_TYPE = 4,        ///< kNetworkCellular; anything else is Wi-Fi.
  QAVRA_OPT_ICCID = 5,               ///< Text; 23 characters are kept.
  QAVRA_OPT_WAKEUP = 6,              ///< Non-zero is on. Default off.
  QAVRA_OPT_RESTRICTED_NETWORK = 7,  ///< Non-zero is on. Default off.
  QAVRA_OPT_MAX_SEND_BUFFER = 8,     ///< Bytes, read by QaVraInit; 0 is kDefaultMaxSendBuffer.
  QAVRA_OPT_CONNECT_CACHE = 9,       ///< Non-zero is on. Default on.
};

inline constexpr int kNetworkWifi = 0;
inline constexpr int kNetworkCellular = 1;
inline constexpr int kDefaultMaxSendBuffer = 512 * 1024;

/// Events of `on_event`.
enum : int {
  QAVRA_EVENT_STARTED = 0,
  QAVRA_EVENT_STOPPED = 1,
  QAVRA_EVENT_REDIRECT = 2,  ///< The data is the location text.
};

/// Media types: 0 is a stream message, 1 to 64 are audio, 65 to 127 video.
inline constexpr uint8_t kMediaMessage = 0;
inline constexpr uint8_t kMediaLastAudio = 64;
inline constexpr uint8_t kMediaLastVideo = 127;
inline constexpr uint8_t kFrameFlagKey = 0x01;
/// Command words below this one are the engine's own.
inline constexpr uint32_t kFirstApplicationCommand = 0x2000;

/// Describes one frame, in host byte order.
struct QAVRAFRAMEINFO {
  uint8_t stream_id;
  uint8_t media;
  uint8_t flags;
  uint8_t reserved;
  uint32_t ts;  ///< Milliseconds.
  uint32_t length;
};

/// What the engine reports. Any slot may be null; pointers are valid only during the call.
struct QAVRACALLBACKS {
  /// Runs on the caller's thread, inside QaVraStart, QaVraStop or (a redirect) QaVraConnect.
  void (*on_event)(int event, const void* data, int length);
  /// A peer has called. This is the handle's first report; its channels open later.
  void (*on_conn_accepted)(_qavra_conn* conn);
  /// The connection has failed: at most once, and every later send returns `code`.
  void (*on_conn_error)(_qavra_conn* conn, int code);
  /// The handle's last report, exactly once for the QaVraDisconnect that returned 0. It may come
  /// before that call returns; while the process exits, it runs inside that call.
  void (*on_disconnected)(_qavra_conn* conn);
  void (*on_audio)(_qavra_conn* conn, const QAVRAFRAMEINFO* info, void* payload);
  void (*on_video)(_qavra_conn* conn, const QAVRAFRAMEINFO* info, void* payload);
  void (*on_message)(_qavra_conn* conn, const QAVRAFRAMEINFO* info, void* payload);
  void (*on_command)(_qavra_conn* conn, uint32_t word, const void* data, uint32_t length);
  void (*on_request_key_frame)(_qavra_conn* conn, uint8_t stream_id);
  int (*on_subscribe_video)(_qavra_conn* conn, uint8_t stream_id);  ///< The result is ignored.
  void (*on_unsubscribe_video)(_qavra_conn* conn, uint8_t stream_id);
  int (*on_subscribe_audio)(_qavra_conn* conn, uint8_t stream_id);  ///< The result is ignored.
  void (*on_unsubscribe_audio)(_qavra_conn* conn, uint8_t stream_id);
};

/// Ends a QaVraConnect that returned 0, exactly once: with 0 and the handle when all three channels
/// are open (the handle's first report), or with a negative code and null, in which case the engine
/// releases the attempt itself. It may come before QaVraConnect returns, also on the same thread.
using QAVRACONNECTCALLBACK = void (*)(int code, _qavra_conn* conn, void* context);

/// Receives each log line, with prefix and colour codes, on the thread that wrote it.
using QAVRALOGCALLBACK = void (*)(const char* line, uint32_t length);

const char* QaVraGetVersion() noexcept;

/// Loads the WebRTC library. Always returns 0: a failure to load is logged, and later connects and
/// device starts fail. It is never undone; calling it again retries a failed load.
int QaVraInit() noexcept;

/// Sets a process-wide option for later operations. `size` is not read.
/// Returns 0 or QAVRA_E_INVALID_PARAMETER, which leaves the old value.
int QaVraSetOption(int option, const void* value, uint32_t size) noexcept;

/// Installs `callbacks`, which must outlive the engine, and on success reports QAVRA_EVENT_STARTED.
///
/// A null `credential` starts the engine client-only and leaves a running listener alone. With
/// "device id,secret key" (or a bare device id, after QAVRA_OPT_SECRET_KEY) it also starts the
/// device with the connection service, blocking for up to 10 s, and listens for calls in place of
/// any earlier listener. It may be called on a running engine and again after QaVraStop; existing
/// connections are never disturbed.
///
/// Anything but 0 is a failure. A positive result is the service's refusal: an HTTP status, a
/// service code, or 1 for a reply marked "X-Qx-Redirect"; a 3xx status is first reported as
/// QAVRA_EVENT_REDIRECT. A negative one is a QAVRA_E_ code, an HttpError, kPluginFailed or a
/// negative service code.
int QaVraStart(const char* credential, const QAVRACALLBACKS* callbacks) noexcept;

/// Closes the listener, if any, and reports QAVRA_EVENT_STOPPED. Connections go on, their reports
/// too, and QaVraConnect keeps working. Calls not yet answered are given up, but one that is being
/// handed over just now may still reach `on_conn_accepted`. Returns 0.
int QaVraStop() noexcept;

/// Calls a peer. With a `token` it first looks the peer up, blocking for up to 10 s; without one it
/// uses the connect cache. After 0 the completion follows; after anything else it never runs:
/// QAVRA_E_INVALID_PARAMETER (also for a token over 615 characters or with a control character),
/// QAVRA_E_SERVER_ERROR, QAVRA_E_CACHE_EXPIRED, QAVRA_E_LACK_OF_RESOURCE.
int QaVraConnect(const char* peer_id, const char* token, QAVRACONNECTCALLBACK completion, void* context) noexcept;

/// Why the connection service refused the last QaVraStart or QaVraConnect of this thread, or could not be asked: the
/// service's code and message where its reply gives them, else the HTTP status or HttpError, described in words.
/// Returns that code, 0 when no request failed; `reason` gets the words, cut to `capacity`.
int QaVraGetLastServiceFailure(char* reason, size_t capacity) noexcept;

/// Starts the teardown and returns 0 without waiting for it. From now on sends answer
/// QAVRA_E_INVALID_HANDLE, and only a report already under way can precede `on_disconnected`.
/// A second call answers QAVRA_E_INVALID_HANDLE and causes no second report.
int QaVraDisconnect(_qavra_conn* conn) noexcept;

/// The caller's own pointer, kept until `on_disconnected` has returned; null for an unknown handle.
int QaVraConnSetUserData(_qavra_conn* conn, void* user_data) noexcept;
void* QaVraConnGetUserData(_qavra_conn* conn) noexcept;

/// Always 0: the plug-in keeps no account of its send buffer.
size_t QaVraGetSendBufferUsed(_qavra_conn* conn) noexcept;

/// Sends one frame, which is copied; runs no callback. Returns 0 or more when it was queued, else
/// QAVRA_E_INVALID_PARAMETER (a null argument, the handle included, or a media type that the
/// function does not carry), QAVRA_E_INVALID_HANDLE, QAVRA_E_BUSY, kPluginFailed or the
/// connection's error. Video deltas are refused as busy until their stream has sent a key frame,
/// and again after any frame of that stream was not sent.
int QaVraSendMessageStream(_qavra_conn* conn, const QAVRAFRAMEINFO* info, const void* payload) noexcept;
int QaVraSendAudioStream(_qavra_conn* conn, const QAVRAFRAMEINFO* info, const void* payload) noexcept;
int QaVraSendVideoStream(_qavra_conn* conn, const QAVRAFRAMEINFO* info, const void* payload) noexcept;

/// Sends an application command; `word` is kFirstApplicationCommand or above. Results as for
/// frames, except that a null handle is QAVRA_E_INVALID_HANDLE.
int QaVraSendCommand(_qavra_conn* conn, uint32_t word, const void* data, uint32_t length) noexcept;

/// Control requests to the peer. Results as for commands.
int QaVraRequestKeyFrame(_qavra_conn* conn, uint8_t stream_id) noexcept;
int QaVraSubscribeVideo(_qavra_conn* conn, uint8_t stream_id) noexcept;
int QaVraUnsubscribeVideo(_qavra_conn* conn, uint8_t stream_id) noexcept;
int QaVraSubscribeAudio(_qavra_conn* conn, uint8_t stream_id) noexcept;
int QaVraUnsubscribeAudio(_qavra_conn* conn, uint8_t stream_id) noexcept;

/// Lines up to `level` are written. Above 10, the plug-in's level becomes `level` - 10 as well.
void QaVraLogSetLevel(int level) noexcept;
void QaVraLogSetCallback(QAVRALOGCALLBACK callback, void* ignored) noexcept;

}  // namespace qavra::engine
