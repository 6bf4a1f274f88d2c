/* A small blocking HTTP(S) client. Any thread may call it, and it does not need qavra_init. */
#ifndef QAVRA_HTTP_H
#define QAVRA_HTTP_H

#include <qavra/error.h>

QAVRA_BEGIN_DECLS

typedef int32_t QavraHttpMethod;
enum {
  QAVRA_HTTP_METHOD_GET = 0,
  QAVRA_HTTP_METHOD_POST = 1,
  QAVRA_HTTP_METHOD_PUT = 2,
  QAVRA_HTTP_METHOD_PATCH = 3,
  QAVRA_HTTP_METHOD_DELETE = 4
};

typedef struct QavraHttpHeader {
  const char* name;
  const char* value;
} QavraHttpHeader;

/** Read during the call only. */
typedef struct QavraHttpRequest {
  const char* scheme; /**< "http" or "https". */
  const char* host;
  uint32_t port;     /**< 0: the scheme's default. */
  const char* path;  /**< Begins with '/'. Path and query are already percent-encoded. */
  const char* query; /**< Without the '?'. May be NULL. */
  const QavraHttpHeader* headers;
  int32_t header_count;
  const void* body; /**< Not sent with GET. Its type is "application/octet-stream" unless a header says otherwise. */
  int32_t body_length;
  int32_t connect_timeout_ms; /**< For each of the three, 0 or -1 stands for 10 s. The look-up of the host and the
                                   connection end within this one; the whole request, however slowly the server sends,
                                   within the three together. */
  int32_t read_timeout_ms;
  int32_t write_timeout_ms;
} QavraHttpRequest;

/** The caller zeroes it before its first use and disposes of it after the last. */
typedef struct QavraHttpResponse {
  int32_t status;
  char* body; /**< From malloc, with a NUL after it; NULL when empty. */
  int32_t body_length;
} QavraHttpResponse;

/**
 * Makes one request on a connection of its own, first releasing what `response` holds. Any HTTP status is a success,
 * and redirects are not followed. A server's certificate must name the host, and come from a built-in root or one of
 * the file that QAVRA_CA_FILE names. No content encoding is offered, and a body is held up to 16 MiB.
 *
 * Errors: INVALID_ARGUMENT, also for a line break in the host, path, query or a header; HTTP_CLIENT_UNAVAILABLE if TLS
 * cannot be set up; RESOURCE_EXHAUSTED for a body over 16 MiB; HTTP_TRANSPORT_FAILED when no response came in time, a
 * refused certificate included, or one with a head over 64 KiB, a Content-Encoding or two lengths that differ.
 */
QAVRA_API QavraError qavra_http_request(const QavraHttpRequest* request, QavraHttpMethod method,
                                        QavraHttpResponse* response);

/** Frees the body and zeroes the record. NULL is ignored. */
QAVRA_API void qavra_http_response_dispose(QavraHttpResponse* response);

/** Answers in place of the network, on the requesting thread. A body that it sets must come from malloc. */
typedef QavraError (*QavraHttpMockHandler)(const QavraHttpRequest* request, QavraHttpMethod method,
                                           QavraHttpResponse* response, void* user_data);

/** Has the handler answer every qavra_http_request, those of the network diagnostics too. */
QAVRA_API QavraError qavra_http_set_mock_handler(QavraHttpMockHandler handler, void* user_data);

/** Goes back to the network. It does not wait for requests that are already in the handler. */
QAVRA_API void qavra_http_clear_mock_handler(void);

QAVRA_END_DECLS

#endif /* QAVRA_HTTP_H */
