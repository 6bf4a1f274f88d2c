/*
 * Connections to peers, and the service that accepts them.
 *
 * Threads. Any thread may call these functions. The callbacks of a connection run one at a time: on the library's
 * network thread, which all connections share and which they should not hold up, or inside the call that causes them.
 * They may call the library, and may reconnect once they hear DISCONNECTED, but should not disconnect or destroy: from
 * inside a callback those two cannot wait for the close that they start.
 *
 * A call on a connection that another thread is destroying answers ALREADY_DESTROYED; connect and disconnect may
 * answer IN_USE instead.
 */
#ifndef QAVRA_CONNECTION_H
#define QAVRA_CONNECTION_H

#include <qavra/error.h>
#include <qavra/media.h>
#include <qavra/owned.h>

QAVRA_BEGIN_DECLS

typedef struct QavraConn QavraConn;

typedef uint32_t QavraConnState;
enum {
  QAVRA_CONN_STATE_IDLE = 0,
  QAVRA_CONN_STATE_CONNECTING = 1,
  QAVRA_CONN_STATE_CONNECTED = 2,
  QAVRA_CONN_STATE_DISCONNECTED = 3 /**< With the error that ended it; 0 after qavra_conn_disconnect. */
};

/** The record is copied, and any slot may be NULL. The application releases each payload, whenever it likes. */
typedef struct QavraConnCallbacks {
  void (*on_state_changed)(QavraConn* conn, QavraConnState state, QavraError error, void* user_data);
  void (*on_command)(QavraConn* conn, uint32_t command, QavraOwnedBytes* payload, void* user_data);
  void (*on_stream_message)(QavraConn* conn, uint8_t stream_id, uint32_t timestamp, QavraOwnedBytes* payload,
                            void* user_data);
} QavraConnCallbacks;

typedef struct QavraConnCreateOptions {
  const QavraConnCallbacks* callbacks;
  void* user_data;
} QavraConnCreateOptions;

/** Makes an IDLE connection, which the application destroys. `options` may be NULL. Errors: NOT_INITIALIZED. */
QAVRA_API QavraError qavra_conn_create(const QavraConnCreateOptions* options, QavraConn** out_conn);

/**
 * Closes the connection, detaches its inputs and outputs, and frees it. It first waits for a connect or disconnect
 * that another thread has under way. No callback starts afterwards. NULL is ignored.
 */
QAVRA_API void qavra_conn_destroy(QavraConn* conn);

/** Sets the callbacks (NULL clears them) and reports the present state at once, on this thread. */
QAVRA_API QavraError qavra_conn_set_callbacks(QavraConn* conn, const QavraConnCallbacks* callbacks, void* user_data);

/** A frame as it came from the peer. The record and the payload are borrowed for the callback. */
typedef struct QavraConnReceivedMediaFrame {
  uint8_t stream_id;
  QavraMediaCodec codec;
  uint32_t timestamp_ms;
  const void* payload;
  size_t length;
} QavraConnReceivedMediaFrame;

typedef void (*QavraConnReceivedMediaFrameCallback)(QavraConn* conn, const QavraConnReceivedMediaFrame* frame,
                                                    void* user_data);

/** Shows every received audio and video frame, bound to an output or not, on the network thread. NULL clears it. */
QAVRA_API QavraError qavra_conn_set_received_media_frame_callback(QavraConn* conn,
                                                                  QavraConnReceivedMediaFrameCallback callback,
                                                                  void* user_data);

typedef struct QavraConnConnectOptions {
  const char* remote_id; /**< The peer's device id. Required. */
  const char* token;     /**< An access token that may call it. Required. */
} QavraConnConnectOptions;

/**
 * Looks the peer up, which blocks for up to 10 s, and starts connecting; on_state_changed tells how that ends. A
 * DISCONNECTED connection may connect again and keeps its inputs and outputs; with the same id and token it skips the
 * lookup while the last answer is fresh. After a failure the state is as it was.
 *
 * Errors: APP_ID_REQUIRED; IN_USE while connecting or connected, during another connect or disconnect, and for an
 * accepted connection; TRANSPORT_SERVER_ERROR if the lookup fails for any reason, which the log then gives at ERROR:
 * the service's code and message, or what kept the request from it; TRANSPORT_RESOURCE_EXHAUSTED without the WebRTC
 * library.
 */
QAVRA_API QavraError qavra_conn_connect(QavraConn* conn, const QavraConnConnectOptions* options);

/**
 * Reports DISCONNECTED on this thread, closes the connection and waits until that is done. Does nothing when IDLE or
 * DISCONNECTED. Errors: IN_USE during another connect or disconnect.
 */
QAVRA_API QavraError qavra_conn_disconnect(QavraConn* conn);

/*
 * Sending. The bytes are copied and queued, and arrive reliably and in order; nothing waits for the network.
 *
 * Errors: NOT_CONNECTED; TRANSPORT_BUSY while the queue is full; TRANSPORT_INVALID_HANDLE in the first moments of an
 * accepted connection, until its channels are open; INVALID_ARGUMENT for a length beyond 32 bits, and for a message
 * larger than the peer takes (a browser takes 256 KiB, a peer of this library 16 MiB), after which the connection goes
 * on.
 */

typedef struct QavraConnCommand {
  uint32_t command; /**< 0x2000 or above; the words below belong to the library. */
  const void* data;
  size_t len;
} QavraConnCommand;

typedef struct QavraStreamMessage {
  uint32_t timestamp;
  const void* data;
  size_t len;
} QavraStreamMessage;

QAVRA_API QavraError qavra_conn_send_command(QavraConn* conn, const QavraConnCommand* command);
QAVRA_API QavraError qavra_conn_send_stream_message(QavraConn* conn, uint8_t stream_id,
                                                    const QavraStreamMessage* message);

/**
 * Ask the peer to send a stream, or a key frame of it. A peer sends its started inputs unasked; subscribing resumes a
 * stream that was unsubscribed. These three try for up to 2 s, blocking, where a send would be refused as busy or not
 * yet open. Inside a callback (on_connected, say) they do not wait, since the network thread may be the one that has
 * to open the channels: what cannot go at once is queued and 0 returned, as for a send, and it goes out as soon as
 * the channels open, with the same 2 s of attempts, in the order of the requests. If the connection ends first, the
 * request is dropped and on_state_changed reports the end.
 */
QAVRA_API QavraError qavra_conn_subscribe_audio(QavraConn* conn, uint8_t stream_id);
QAVRA_API QavraError qavra_conn_subscribe_video(QavraConn* conn, uint8_t stream_id);
QAVRA_API QavraError qavra_conn_request_key_frame(QavraConn* conn, uint8_t stream_id);

/**
 * Ask the peer to stop sending a stream; tried once. A stream id stands for both directions, so the peer's own output
 * on that id also sees the end of its stream.
 */
QAVRA_API QavraError qavra_conn_unsubscribe_audio(QavraConn* conn, uint8_t stream_id);
QAVRA_API QavraError qavra_conn_unsubscribe_video(QavraConn* conn, uint8_t stream_id);

/** Copies of a payload, for the caller to release. NULL for a bad record, or when memory runs out. */
QAVRA_API QavraOwnedBytes* qavra_conn_command_copy_payload(const QavraConnCommand* command);
QAVRA_API QavraOwnedBytes* qavra_stream_message_copy_payload(const QavraStreamMessage* message);

/** The latest connect attempt. The times are milliseconds of the monotonic clock. */
typedef struct QavraConnMetricsSnapshot {
  uint32_t attempted;
  uint32_t connected;
  uint64_t connect_started_ms;
  uint64_t connected_at_ms;
} QavraConnMetricsSnapshot;

QAVRA_API QavraError qavra_metrics_conn_get_snapshot(QavraConn* conn, QavraConnMetricsSnapshot* out_snapshot);

/* The accepting service */

typedef struct QavraConnService QavraConnService;

typedef struct QavraConnServiceOptions {
  const char* device_id;    /**< The id by which peers call this device. Required. */
  const char* secret_key;   /**< Its key at the connection service. Required. */
  uint32_t max_connections; /**< Recorded, but not enforced. */
} QavraConnServiceOptions;

/** The record is copied, and any slot may be NULL. */
typedef struct QavraConnServiceObserver {
  /** These two run inside the start and the stop, on the calling thread. */
  void (*on_started)(QavraConnService* service, void* user_data);
  void (*on_stopped)(QavraConnService* service, void* user_data);
  /**
   * Hands over a CONNECTED connection, on the network thread. The application sets its callbacks, attaches its media
   * and in the end destroys it; destroying it right here turns the caller away, as does leaving this slot NULL.
   */
  void (*on_connected)(QavraConnService* service, QavraConn* accepted, void* user_data);
  /** PERMISSION_DENIED with "access_hijacking" when the connection service redirects. The message is borrowed. */
  void (*on_error)(QavraConnService* service, QavraError error, const char* message, void* user_data);
} QavraConnServiceObserver;

/**
 * Starts the device with the connection service, which blocks for up to 10 s, and accepts calls from then on. A process
 * has one service at a time, and may make calls of its own beside it. `observer` may be NULL.
 *
 * Errors: NOT_INITIALIZED; IN_USE while a service runs; TRANSPORT_SERVER_ERROR or TRANSPORT_TOKEN_EXPIRED if the
 * connection service refuses; HTTP_TRANSPORT_FAILED or TRANSPORT_BACKEND_UNKNOWN_STATUS if it cannot be reached. The
 * log gives why at ERROR, as for qavra_conn_connect.
 */
QAVRA_API QavraError qavra_conn_service_start(const QavraConnServiceOptions* options,
                                              const QavraConnServiceObserver* observer, void* user_data,
                                              QavraConnService** out_service);

/**
 * Stops accepting and frees the service; no callback of it starts afterwards. Accepted connections go on. After a
 * failure the service still runs. Errors: INVALID_ARGUMENT if it is not the running service, as after its stop;
 * TRANSPORT_BUSY during another stop.
 */
QAVRA_API QavraError qavra_conn_service_stop(QavraConnService* service);

QAVRA_END_DECLS

#endif /* QAVRA_CONNECTION_H */
