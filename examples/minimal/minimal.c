/* Calls a device and prints a line for each picture that it sends, until Enter is pressed or the call ends. */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <pthread.h>
#include <qavra/qavra.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The library's own words for what failed last. It logs from several threads. */
static char reason[512];
static pthread_mutex_t reason_lock = PTHREAD_MUTEX_INITIALIZER;
/* A pipe, which carries the error that ended the call. */
static int call_ended[2];

static void on_frame(QavraVideoVout* vout, const QavraVideoPixelFrame* frame, void* user_data) {
  (void)vout, (void)user_data;
  printf("picture %ux%u\n", frame->width, frame->height);
}

static void on_state(QavraConn* conn, QavraConnState state, QavraError error, void* user_data) {
  (void)conn, (void)user_data;
  if (state == QAVRA_CONN_STATE_DISCONNECTED && write(call_ended[1], &error, sizeof error) != sizeof error) abort();
}

/* The library's error lines that say why in words carry that as reason="...". */
static void keep_reason(const char* tag, QavraLogLevel level, const char* module, const char* format, va_list args) {
  char line[sizeof reason], *start, *end;
  (void)tag, (void)level, (void)module;
  vsnprintf(line, sizeof line, format, args);
  if ((start = strstr(line, "reason=\"")) && (end = strrchr(line, '"')) > start + 8) {
    *end = '\0';
    pthread_mutex_lock(&reason_lock);
    strcpy(reason, start + 8);
    pthread_mutex_unlock(&reason_lock);
  }
}

int main(int argc, char** argv) {
  const char* token = getenv("QAVRA_TOKEN");
  if (argc != 3 || !token || pipe(call_ended) != 0) {
    fputs(argc != 3 ? "usage: QAVRA_TOKEN=... minimal ENDPOINT DEVICE\n"
                    : "minimal: set QAVRA_TOKEN to an access token\n",
          stderr);
    return 2;
  }
  const QavraInitOptions init = {.app_id = "minimal", .endpoint = argv[1], .console_log_enabled = 1};
  const QavraConnConnectOptions peer = {.remote_id = argv[2], .token = token};
  const QavraConnCallbacks watch = {.on_state_changed = on_state};
  const QavraVideoVoutCallbacks callbacks = {.on_frame = on_frame};
  struct pollfd events[2] = {{.fd = STDIN_FILENO, .events = POLLIN}, {.fd = call_ended[0], .events = POLLIN}};
  QavraConn* conn = NULL;
  QavraVideoVout* vout = NULL;
  QavraVideoOutput* output = NULL;

  qavra_logging_set_level(QAVRA_LOG_LEVEL_ERROR);
  qavra_logging_set_print_function(keep_reason); /* In place of the lines on standard error. */
  QavraError error = qavra_init(&init);
  if (!error) error = qavra_conn_create(NULL, &conn);
  if (!error) error = qavra_conn_set_callbacks(conn, &watch, NULL);
  if (!error) error = qavra_video_vout_create_callback(&callbacks, &vout);
  if (!error) error = qavra_video_output_create(&output);
  if (!error) error = qavra_video_output_attach_view(output, vout);
  if (!error) error = qavra_video_output_attach(output, conn, /* stream */ 1);
  if (!error) error = qavra_conn_connect(conn, &peer);
  /* The library's own threads receive and decode meanwhile, and say when the call ends. */
  if (!error && poll(events, 2, -1) > 0 && events[1].revents) {
    if (read(call_ended[0], &error, sizeof error) != sizeof error) abort();
  }

  qavra_video_output_destroy(output);
  qavra_video_vout_destroy(vout);
  qavra_conn_destroy(conn);
  qavra_uninit();
  if (!error || error == QAVRA_ERROR_TRANSPORT_REMOTE_CLOSED) return puts("hung up") < 0;
  pthread_mutex_lock(&reason_lock);
  fprintf(stderr, "minimal: the call to %s failed: %s\n", argv[2], reason[0] ? reason : qavra_error_to_string(error));
  pthread_mutex_unlock(&reason_lock);
  return 1;
}
