/*
 * Takes log lines from the library and the application and passes them to the files, the console
 * or both. initialize() prepares the directories and publishes one FileSink through an atomic
 * pointer; from then on writers load that pointer without a lock. print() formats a line, hands it
 * to the appender if there is one, and then to the application's print function or standard error.
 * qavra_logging_write() goes to the files alone. Level, console switch and print function are
 * separate atomics, so a change applies to lines that check them afterwards.
 */
#include "foundation/logging/logging.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "foundation/clock.h"
#include "foundation/exception_barrier.h"
#include "foundation/logging/appender.h"
#include "foundation/logging/log_directories.h"
#include "foundation/ownership.h"
#include "foundation/text.h"
#include "foundation/thread.h"

namespace qavra::foundation::logging {
namespace {

constexpr char kDefaultTag[] = "QAVRA_";
// Indexed by the level, so the order must be that of the enum.
constexpr const char* kLevelNames[] = {"VERBOSE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
constexpr std::size_t kMessageSize = 4096;
// A message cut to 4095 characters, the three of "[] " and the final zero leave room for a tag of
// 61 characters.
constexpr std::size_t kTaggedMessageSize = 4160;

/// Made once, and kept for the life of the process.
struct FileSink {
  explicit FileSink(const LogDirectories& directories)
      : logging_dir(directories.logging), appender(directories.xlog, directories.xlog_cache) {}

  // Constant after construction, so get_logging_dir() can copy it without a lock.
  const std::string logging_dir;
  Appender appender;
};

// Initialised at compile time, so that code which logs from a static constructor finds it ready.
constinit struct {
  // Null until initialize() succeeds and never reset, so a pointer once loaded stays valid.
  std::atomic<FileSink*> file_sink{nullptr};
  std::atomic<bool> console_enabled{true};
  std::atomic<QavraLogLevel> minimum_level{QAVRA_LOG_LEVEL_VERBOSE};
  std::atomic<QavraLoggingPrintFunction> print_function{nullptr};
  // Serialises initialize() only. Printing does not take it, which lets warn_if_files_fail() print
  // while it is held.
  std::mutex initialize_mutex;
} g_qavra_logging_state;

bool is_valid(QavraLogLevel level, const char* module) {
  return level <= QAVRA_LOG_LEVEL_FATAL && is_non_empty(module);
}

void qavra_logging_open_backend(const LogDirectories& directories) {
  g_qavra_logging_state.file_sink = new FileSink(directories);
  // Closes the appender but does not delete the sink, since other threads may still hold the
  // pointer during exit.
  std::atexit([] { exception_barrier([] { g_qavra_logging_state.file_sink.load()->appender.close(); }); });
}

/// Says where the application sees it, on the console or through its print function, that the files cannot keep the
/// lines: else a full or tiny volume would swallow them without a word. Later failures are qavra_logging_flush's.
void warn_if_files_fail(const LogDirectories& directories) {
  if (!g_qavra_logging_state.file_sink.load()->appender.has_buffer_file()) {
    std::error_code ignored;
    qavra_logging_print(kDefaultTag, QAVRA_LOG_LEVEL_WARN, "logging",
                        "step=open_backend status=degraded reason=buffer_file_unavailable dir=%s available_bytes=%ju",
                        directories.xlog_cache.c_str(),
                        std::filesystem::space(directories.xlog_cache, ignored).available);
  }
  // One writable directory is enough for a line to be kept, as DayFiles::append tries the other
  // when one fails.
  if (access(directories.xlog.c_str(), W_OK) != 0 && access(directories.xlog_cache.c_str(), W_OK) != 0) {
    qavra_logging_print(kDefaultTag, QAVRA_LOG_LEVEL_WARN, "logging",
                        "step=open_backend status=failed reason=day_file_unwritable dir=%s error=%d",
                        directories.xlog.c_str(), errno);
  }
}

QavraError qavra_logging_write_message(FileSink& sink, QavraLogLevel level, const char* module, const char* text) {
  LogRecord record{
      .level = level, .tag = module, .process_id = current_process_id(), .thread_id = qavra_thread_current_id()};
  if (gettimeofday(&record.time, nullptr) != 0) return QAVRA_ERROR_LOG_WRITE_FAILED;
  // OK means that the line was handed over, not that it has reached a file.
  sink.appender.write(record, text);
  return QAVRA_ERROR_OK;
}

void print_to_standard_error(const char* tag, QavraLogLevel level, const char* module, const char* message) {
  // Stands in the line if the clock cannot be read.
  char time[64] = "00-00 00:00:00.000";
  if (timeval now{}; gettimeofday(&now, nullptr) == 0) {
    const std::tm local = local_time(now.tv_sec);
    std::snprintf(time, sizeof time, "%02d-%02d %02d:%02d:%02d.%03ld", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, now.tv_usec / 1000);
  }
  // One call for the whole line, because stdio locks the stream per call and lines from several
  // threads then do not mix.
  std::fprintf(stderr, "%s [%s][%s][%s] %s\n", time, tag, kLevelNames[level], module, message);
}

}  // namespace

namespace internal {

QavraError initialize(const char* root) {
  const std::lock_guard lock(g_qavra_logging_state.initialize_mutex);
  // Checked before the root, so a repeated call succeeds whatever root it names and changes
  // nothing.
  if (is_initialized()) return QAVRA_ERROR_OK;
  if (!is_non_empty(root)) return QAVRA_ERROR_INVALID_ARGUMENT;

  LogDirectories directories;
  if (const QavraError error = create_log_directories(root, directories)) return error;
  // Runs before the backend opens, while this process has no appender working in these
  // directories.
  qavra_logging_clean_expired_xlogs(directories, std::time(nullptr));
  qavra_logging_open_backend(directories);
  // Needs the sink that the line above has published.
  warn_if_files_fail(directories);
  return QAVRA_ERROR_OK;
}

bool is_initialized() { return g_qavra_logging_state.file_sink != nullptr; }

QavraError get_logging_dir(std::string* out) {
  if (!out) return QAVRA_ERROR_INVALID_ARGUMENT;
  const FileSink* sink = g_qavra_logging_state.file_sink;
  if (!sink) return QAVRA_ERROR_NOT_INITIALIZED;
  *out = sink->logging_dir;
  return QAVRA_ERROR_OK;
}

QavraError print(const char* tag, QavraLogLevel level, const char* module, const char* format, va_list args) {
  if (!is_valid(level, module) || !format) return QAVRA_ERROR_INVALID_ARGUMENT;
  if (level < g_qavra_logging_state.minimum_level) return QAVRA_ERROR_OK;
  if (!is_non_empty(tag)) tag = kDefaultTag;

  char message[kMessageSize];
  va_list copy;
  // vsnprintf() uses up the list it is given. The copy keeps `args` fresh for the print function,
  // which formats the line itself.
  va_copy(copy, args);
  // A longer message is cut to 4095 characters and still logged; only a formatting error is
  // refused.
  const int message_size = std::vsnprintf(message, sizeof message, format, copy);
  va_end(copy);
  if (message_size < 0) return QAVRA_ERROR_LOG_WRITE_FAILED;

  char tagged[kTaggedMessageSize];
  const int tagged_size = std::snprintf(tagged, sizeof tagged, "[%s] %s", tag, message);
  // Here it is the tag that is too long, and the line is dropped from the files and the console
  // alike.
  if (static_cast<std::size_t>(tagged_size) >= sizeof tagged) return QAVRA_ERROR_RESOURCE_EXHAUSTED;

  // Before initialize() there is no sink, and the line goes to the console alone.
  if (FileSink* sink = g_qavra_logging_state.file_sink) {
    // A failure here also keeps the line from the console.
    if (const QavraError error = qavra_logging_write_message(*sink, level, module, tagged)) return error;
  }
  if (!g_qavra_logging_state.console_enabled) return QAVRA_ERROR_OK;

  if (const QavraLoggingPrintFunction function = g_qavra_logging_state.print_function) {
    // Gets the format and its arguments, not the finished text, so the limit of 4096 bytes does
    // not apply to it.
    function(tag, level, module, format, args);
  } else {
    print_to_standard_error(tag, level, module, message);
  }
  return QAVRA_ERROR_OK;
}

}  // namespace internal
}  // namespace qavra::foundation::logging

using namespace qavra::foundation::logging;

// Null brings back the output on standard error.
QavraError qavra_logging_set_print_function(QavraLoggingPrintFunction function) {
  g_qavra_logging_state.print_function = function;
  return QAVRA_ERROR_OK;
}

QavraError qavra_logging_set_level(QavraLogLevel level) {
  if (level > QAVRA_LOG_LEVEL_FATAL) return QAVRA_ERROR_INVALID_ARGUMENT;
  g_qavra_logging_state.minimum_level = level;
  return QAVRA_ERROR_OK;
}

// Turns off the application's print function as well as standard error; the files go on.
QavraError qavra_logging_set_console_enabled(int enabled) {
  g_qavra_logging_state.console_enabled = enabled != 0;
  return QAVRA_ERROR_OK;
}

// The text is stored as given, with no tag, no formatting and no length check here.
QavraError qavra_logging_write(QavraLogLevel level, const char* module, const char* text) {
  if (!is_valid(level, module) || !text) return QAVRA_ERROR_INVALID_ARGUMENT;
  FileSink* sink = g_qavra_logging_state.file_sink;
  // Comes before the level check, so even a line below the minimum level is an error until
  // initialize() has succeeded.
  if (!sink) return QAVRA_ERROR_NOT_INITIALIZED;
  if (level < g_qavra_logging_state.minimum_level) return QAVRA_ERROR_OK;
  return qavra_logging_write_message(*sink, level, module, text);
}

QavraError qavra_logging_print(const char* tag, QavraLogLevel level, const char* module, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const QavraError result = qavra::exception_barrier([&] { return internal::print(tag, level, module, format, args); });
  va_end(args);
  return result;
}

QavraError qavra_logging_flush(void) {
  FileSink* sink = g_qavra_logging_state.file_sink;
  if (!sink) return QAVRA_ERROR_NOT_INITIALIZED;
  return qavra::exception_barrier(
      [&] { return sink->appender.flush() ? QAVRA_ERROR_OK : QAVRA_ERROR_LOG_WRITE_FAILED; });
}
