// Usage: log_writer ROOT THREADS LINES exit|kill|busy|wait
// Logs LINES lines on each of THREADS threads, prints the result of initialising, and ends as told.
#include <qavra/logging.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "support/wait.h"

int main(int, char** argv) {
  const std::string ending = argv[4];
  qavra_logging_set_console_enabled(0);
  const QavraError error = qavra_logging_initialize(argv[1]);
  qavra::test::run_on_threads(std::stoi(argv[2]), [&](int thread) {
    for (int line = 0; line < std::stoi(argv[3]); ++line) {
      qavra_logging_print(nullptr, QAVRA_LOG_LEVEL_INFO, "writer", "%s thread=%d line=%d", argv[4], thread, line);
    }
  });
  std::printf("%d\n", error);
  std::fflush(stdout);

  if (ending == "wait") std::getchar();
  if (ending == "kill") std::raise(SIGKILL);
  if (ending == "busy") {
    std::thread([] {
      for (;;) qavra_logging_write(QAVRA_LOG_LEVEL_FATAL, "writer", "still here");
    }).detach();
  }
}
