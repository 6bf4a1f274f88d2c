// Usage: log_writer ROOT THREADS LINES exit|kill|busy|wait|fill [console|hook]
// Logs LINES lines on each of THREADS threads, prints the result of initialising, and ends as told: "fill" goes on
// logging until a flush fails, and prints its result. The console, quiet unless asked for, is standard error, or a
// print function that writes to standard output.
#include <qavra/logging.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "support/wait.h"

namespace {

void print_hook(const char* tag, QavraLogLevel level, const char* module, const char* format, va_list args) {
  std::printf("hook level=%d tag=%s module=%s ", level, tag, module);
  std::vprintf(format, args);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string ending = argv[4];
  const std::string console = argc > 5 ? argv[5] : "";
  qavra_logging_set_console_enabled(!console.empty());
  if (console == "hook") qavra_logging_set_print_function(print_hook);
  const QavraError error = qavra_logging_initialize(argv[1]);
  qavra::test::run_on_threads(std::stoi(argv[2]), [&](int thread) {
    for (int line = 0; line < std::stoi(argv[3]); ++line) {
      qavra_logging_print(nullptr, QAVRA_LOG_LEVEL_INFO, "writer", "%s thread=%d line=%d", argv[4], thread, line);
    }
  });
  std::printf("%d\n", error);
  std::fflush(stdout);

  if (ending == "fill") {
    qavra_logging_set_console_enabled(0);
    QavraError flushed = QAVRA_ERROR_OK;
    for (int round = 0; round < 1000 && !flushed; ++round) {
      for (int line = 0; line < 1000; ++line) {
        qavra_logging_print(nullptr, QAVRA_LOG_LEVEL_INFO, "writer", "fill round=%d line=%d", round, line);
      }
      flushed = qavra_logging_flush();
    }
    std::printf("flush %d\n", flushed);
  }
  if (ending == "wait") std::getchar();
  if (ending == "kill") std::raise(SIGKILL);
  if (ending == "busy") {
    std::thread([] {
      for (;;) qavra_logging_write(QAVRA_LOG_LEVEL_FATAL, "writer", "still here");
    }).detach();
  }
}
