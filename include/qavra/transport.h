/*
 * The transport: peer connections that carry frames, commands and control requests. QavraConn is built on it and is
 * what most applications want; use this layer to bring your own media handling.
 *
 * Threads. Any thread may call these functions. The callbacks of a connection run one at a time, on the library's
 * network thread unless noted. They may send, but should not disconnect or destroy: from inside a callback those two
 * cannot wait for the close that they start.
 *
 * Every function that returns a QavraError answers NOT_INITIALIZED before qavra_transport_init.
 */
#ifndef QAVRA_TRANSPORT_H
#define QAVRA_TRANSPORT_H

#include <qavra/error.h>

QAVRA_BEGIN_DECLS

typedef struct QavraTransportConn QavraTransportConn;
typedef struct QavraTransportConnService QavraTransportConnService;

/* Options */

enum {
  QAVRA_TRANSPORT_NETWORK_DEFAULT = 0, /**< The same as Wi-Fi. */
  QAVRA_TRANSPORT_NETWORK_WIFI = 1,
  QAVRA_TRANSPORT_NETWORK_CELLULAR = 2
};

/** These are process-wide: each connect and each service start overwrites them. */
typedef struct QavraTransportRuntimeOptions {
  const char* endpoint; /**< URL of the connection service. Required. */
  uint32_t network_type;
  uint8_t wakeup;             /**< Non-zero: the device can be woken. */
  uint8_t restricted_network; /**< Non-zero: the device is on a restricted network. */
} QavraTransportRuntimeOptions;

/** Whether the answers of the connection service are kept for later connects. */
typedef uint32_t QavraTransportConnectCacheMode;
enum {
  QAVRA_TRANSPORT_CONNECT_CACHE_UNCHANGED = 0,
  QAVRA_TRANSPORT_CONNECT_CACHE_OFF = 1,
  QAVRA_TRANSPORT_CONNECT_CACHE_ON = 2
};

typedef struct QavraTransportConnectOptions {
  const char* remote_id; /**< Required. */
  const char* token;     /**< Required. */
  QavraTransportRuntimeOptions runtime;
  QavraTransportConnectCacheMode connect_cache;
  uint8_t cached_first; /**< Non-zero: try the cache, and use the token only if that has nothing. */
} QavraTransportConnectOptions;

typedef struct QavraTransportConnServiceOptions {
  const char* device_credential; /**< The device id, a comma and the secret key. Required. */
  QavraTransportRuntimeOptions runtime;
  uint32_t max_connections; /**< Recorded, but not enforced. */
} QavraTransportConnServiceOptions;

/* What travels. A record and its payload are borrowed for the call or callback. */

enum {
  QAVRA_TRANSPORT_MEDIA_AUDIO_PCM = 1,
  QAVRA_TRANSPORT_MEDIA_AUDIO_G711A = 2,
  QAVRA_TRANSPORT_MEDIA_AUDIO_AAC = 3,
  QAVRA_TRANSPORT_MEDIA_AUDIO_OPUS = 4,
  QAVRA_TRANSPORT_MEDIA_AUDIO_AMR_NB = 5,
  QAVRA_TRANSPORT_MEDIA_VIDEO_MJPEG = 65,
  QAVRA_TRANSPORT_MEDIA_VIDEO_H264 = 66,
  QAVRA_TRANSPORT_MEDIA_VIDEO_H265 = 67,
  QAVRA_TRANSPORT_MEDIA_STREAM_MESSAGE = 128
};

enum {
  QAVRA_TRANSPORT_VIDEO_FLAG_KEY_FRAME = 1,
  QAVRA_TRANSPORT_AUDIO_FLAG_16_KHZ = 1, /**< Else 8 kHz. */
  QAVRA_TRANSPORT_AUDIO_FLAG_STEREO = 2
};

typedef struct QavraTransportFrameHeader {
  uint8_t stream_id;
  uint8_t media_type;
  uint8_t flags;
  uint8_t reserved;   /**< Must be 0. */
  uint32_t timestamp; /**< Milliseconds. */
  uint32_t length;
} QavraTransportFrameHeader;

typedef struct QavraTransportAudioFrame {
  QavraTransportFrameHeader header;
  const void* payload;
} QavraTransportAudioFrame;

typedef struct QavraTransportVideoFrame {
  QavraTransportFrameHeader header;
  const void* payload;
} QavraTransportVideoFrame;

typedef struct QavraTransportStreamMessage {
  uint8_t stream_id;
  uint8_t type; /**< Must be QAVRA_TRANSPORT_MEDIA_STREAM_MESSAGE when sent; arrives as 0. */
  uint8_t flags;
  uint8_t reserved; /**< Must be 0. */
  uint32_t timestamp;
  uint32_t length;
  const void* payload;
} QavraTransportStreamMessage;

/** The command words below this one belong to the library. */
enum { QAVRA_FIRST_APPLICATION_COMMAND = 0x2000 };

typedef struct QavraTransportCommand {
  uint32_t command;
  const void* data;
  size_t length;
} QavraTransportCommand;

/* Callbacks. The records are copied, and any slot may be NULL. */

typedef uint32_t QavraTransportConnState;
enum {
  QAVRA_TRANSPORT_CONN_STATE_INITIAL = 0,
  QAVRA_TRANSPORT_CONN_STATE_CONNECTING = 1,
  QAVRA_TRANSPORT_CONN_STATE_CONNECTED = 2,
  QAVRA_TRANSPORT_CONN_STATE_DISCONNECTED = 3 /**< With the error that ended it; 0 after a local close. */
};

typedef struct QavraTransportConnCallbacks {
  /** States only ever advance, but one may be reported twice. */
  void (*on_state_changed)(QavraTransportConn* conn, QavraTransportConnState state, QavraError error, void* user_data);
  void (*on_command)(QavraTransportConn* conn, const QavraTransportCommand* command, void* user_data);
  void (*on_request_key_frame)(QavraTransportConn* conn, uint8_t stream_id, void* user_data);
  /** The results of the two subscribe slots (0 accepted, -1 refused) do not reach the peer. */
  int (*on_subscribe_video)(QavraTransportConn* conn, uint8_t stream_id, void* user_data);
  void (*on_unsubscribe_video)(QavraTransportConn* conn, uint8_t stream_id, void* user_data);
  int (*on_subscribe_audio)(QavraTransportConn* conn, uint8_t stream_id, void* user_data);
  void (*on_unsubscribe_audio)(QavraTransportConn* conn, uint8_t stream_id, void* user_data);
  void (*on_audio_frame)(QavraTransportConn* conn, const QavraTransportAudioFrame* frame, void* user_data);
  void (*on_video_frame)(QavraTransportConn* conn, const QavraTransportVideoFrame* frame, void* user_data);
  void (*on_stream_message)(QavraTransportConn* conn, const QavraTransportStreamMessage* message, void* user_data);
} QavraTransportConnCallbacks;

typedef uint32_t QavraTransportSystemEvent;
enum {
  QAVRA_TRANSPORT_SYSTEM_EVENT_STARTED = 0,
  QAVRA_TRANSPORT_SYSTEM_EVENT_STOPPED = 1,
  QAVRA_TRANSPORT_SYSTEM_EVENT_REDIRECT = 2 /**< The connection service redirected a request; the data is where to. */
};

typedef struct QavraTransportConnServiceObserver {
  /** These three run inside the call that causes them, on its thread. */
  void (*on_started)(QavraTransportConnService* service, void* user_data);
  void (*on_stopped)(QavraTransportConnService* service, void* user_data);
  void (*on_event)(QavraTransportConnService* service, QavraTransportSystemEvent event, const void* data, size_t length,
                   void* user_data);
  /**
   * Hands over a connection, which the receiver must destroy; without this slot calls are turned away. It is already
   * CONNECTED, but for a moment its channels are not open and sends answer TRANSPORT_INVALID_HANDLE.
   */
  void (*on_connected)(QavraTransportConnService* service, QavraTransportConn* accepted, void* user_data);
  /** Never called at present. */
  void (*on_error)(QavraTransportConnService* service, QavraError error, const char* message, void* user_data);
} QavraTransportConnServiceObserver;

/* Start and stop */

/** Loads the WebRTC library; qavra_init calls this. A failure to load shows only later, when a connect fails. */
QAVRA_API QavraError qavra_transport_init(void);

/** Ends the reports of every connection and service. Their owners still destroy and stop them. */
QAVRA_API void qavra_transport_uninit(void);

/**
 * Starts the device with the connection service, which blocks for up to 10 s, and accepts calls from then on.
 *
 * Errors: IN_USE while another service runs; TRANSPORT_SERVER_ERROR or TRANSPORT_TOKEN_EXPIRED if the connection
 * service refuses; HTTP_TRANSPORT_FAILED or TRANSPORT_BACKEND_UNKNOWN_STATUS if it cannot be reached.
 */
QAVRA_API QavraError qavra_transport_conn_service_start(const QavraTransportConnServiceOptions* options,
                                                        const QavraTransportConnServiceObserver* observer,
                                                        void* user_data, QavraTransportConnService** out_service);

/**
 * Stops accepting and frees the service; no callback of it starts afterwards. Accepted connections go on. After a
 * failure the service still runs. Errors: TRANSPORT_BUSY during another stop.
 */
QAVRA_API QavraError qavra_transport_conn_service_stop(QavraTransportConnService* service);

/* Connections */

/**
 * Looks the peer up, which blocks for up to 10 s, and starts connecting. The caller destroys the connection.
 *
 * Errors: TRANSPORT_SERVER_ERROR if the lookup fails for any reason; TRANSPORT_RESOURCE_EXHAUSTED without the WebRTC
 * library.
 */
QAVRA_API QavraError qavra_transport_connect(const QavraTransportConnectOptions* options,
                                             QavraTransportConn** out_conn);

/**
 * Sets the callbacks and reports the present state at once, on this thread. NULL clears them. Either way a callback
 * that is running on another thread is waited for.
 */
QAVRA_API QavraError qavra_transport_conn_set_callbacks(QavraTransportConn* conn,
                                                        const QavraTransportConnCallbacks* callbacks, void* user_data);

/** Keeps a pointer for the caller. It is not the one that callbacks receive. */
QAVRA_API QavraError qavra_transport_conn_set_user_data(QavraTransportConn* conn, void* user_data);

/** That pointer; NULL for a NULL connection. */
QAVRA_API void* qavra_transport_conn_get_user_data(QavraTransportConn* conn);

/** Always writes 0: the engine keeps no such figure. */
QAVRA_API QavraError qavra_transport_conn_get_send_buffer_used(QavraTransportConn* conn, size_t* out_bytes);

/** Closes the connection and waits until that is done. Errors: IN_USE during another disconnect or a destroy. */
QAVRA_API QavraError qavra_transport_disconnect(QavraTransportConn* conn);

/**
 * Closes the connection if need be, and ends the handle; no callback starts afterwards. A disconnect that is under way
 * is waited for, but no other thread may begin a call on the handle. NULL is ignored.
 */
QAVRA_API void qavra_transport_conn_destroy(QavraTransportConn* conn);

/*
 * Sending. The bytes are copied and queued; nothing waits for the network. Errors: NOT_CONNECTED; TRANSPORT_BUSY while
 * the queue is full; TRANSPORT_INVALID_HANDLE until the channels are open; the error that ended the connection;
 * INVALID_ARGUMENT for a message, header included, larger than the peer takes: what its description announces, 64 KiB
 * if it announces nothing, 16 MiB from this library. The connection goes on.
 */

/** Also INVALID_ARGUMENT for a word below QAVRA_FIRST_APPLICATION_COMMAND, or a length beyond 32 bits. */
QAVRA_API QavraError qavra_transport_send_command(QavraTransportConn* conn, const QavraTransportCommand* command);
QAVRA_API QavraError qavra_transport_send_stream_message(QavraTransportConn* conn,
                                                         const QavraTransportStreamMessage* message);
QAVRA_API QavraError qavra_transport_send_audio_frame(QavraTransportConn* conn, const QavraTransportAudioFrame* frame);

/**
 * Until the connection's first key frame has gone out, deltas are dropped and 0 is returned; a key frame that cannot
 * go yet is kept, and tried again with the next frame. After any refused frame, its stream's deltas answer
 * TRANSPORT_BUSY until the next key frame.
 */
QAVRA_API QavraError qavra_transport_send_video_frame(QavraTransportConn* conn, const QavraTransportVideoFrame* frame);

/**
 * These three try for up to 2 s, blocking, while the queue is full or the channels are not open. Inside a callback,
 * which may run on the thread that opens the channels, they do not wait: a request that cannot go at once is queued,
 * 0 is returned as for a queued send, and it is made with the same attempts from another thread, in the order of the
 * requests. Requests that callbacks make meanwhile, unsubscribes too, wait in the same line. A queued request that
 * still fails is logged; one that finds the connection ended is dropped, and on_state_changed has reported that end.
 */
QAVRA_API QavraError qavra_transport_request_key_frame(QavraTransportConn* conn, uint8_t stream_id);
QAVRA_API QavraError qavra_transport_subscribe_video(QavraTransportConn* conn, uint8_t stream_id);
QAVRA_API QavraError qavra_transport_subscribe_audio(QavraTransportConn* conn, uint8_t stream_id);

/** These two try once. */
QAVRA_API QavraError qavra_transport_unsubscribe_video(QavraTransportConn* conn, uint8_t stream_id);
QAVRA_API QavraError qavra_transport_unsubscribe_audio(QavraTransportConn* conn, uint8_t stream_id);

QAVRA_END_DECLS

#endif /* QAVRA_TRANSPORT_H */
