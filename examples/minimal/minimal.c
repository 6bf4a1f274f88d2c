/* Calls a device and prints a line for each picture that it sends, until Enter is pressed. */
#include <qavra/qavra.h>
#include <stdio.h>
#include <stdlib.h>

static void on_frame(QavraVideoVout* vout, const QavraVideoPixelFrame* frame, void* user_data) {
  (void)vout, (void)user_data;
  printf("picture %ux%u\n", frame->width, frame->height);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: QAVRA_TOKEN=... minimal ENDPOINT DEVICE\n", stderr);
    return 2;
  }
  const QavraInitOptions init = {.app_id = "minimal", .endpoint = argv[1]};
  const QavraConnConnectOptions peer = {.remote_id = argv[2], .token = getenv("QAVRA_TOKEN")};
  const QavraVideoVoutCallbacks callbacks = {.on_frame = on_frame};
  QavraConn* conn = NULL;
  QavraVideoVout* vout = NULL;
  QavraVideoOutput* output = NULL;

  QavraError error = qavra_init(&init);
  if (!error) error = qavra_conn_create(NULL, &conn);
  if (!error) error = qavra_video_vout_create_callback(&callbacks, &vout);
  if (!error) error = qavra_video_output_create(&output);
  if (!error) error = qavra_video_output_attach_view(output, vout);
  if (!error) error = qavra_video_output_attach(output, conn, /* stream */ 1);
  if (!error) error = qavra_conn_connect(conn, &peer);
  if (!error) getchar(); /* The library's own threads receive and decode meanwhile. */

  qavra_video_output_destroy(output);
  qavra_video_vout_destroy(vout);
  qavra_conn_destroy(conn);
  qavra_uninit();
  puts(error ? qavra_error_to_string(error) : "hung up");
  return error != 0;
}
