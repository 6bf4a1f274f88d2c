/* The log: a level filter, then a daily file and the console. Every function may be called from any thread. */
#ifndef QAVRA_LOGGING_H
#define QAVRA_LOGGING_H

#include <qavra/error.h>
#include <stdarg.h>

QAVRA_BEGIN_DECLS

typedef uint32_t QavraLogLevel;
enum {
  QAVRA_LOG_LEVEL_VERBOSE = 0,
  QAVRA_LOG_LEVEL_DEBUG = 1,
  QAVRA_LOG_LEVEL_INFO = 2,
  QAVRA_LOG_LEVEL_WARN = 3,
  QAVRA_LOG_LEVEL_ERROR = 4,
  QAVRA_LOG_LEVEL_FATAL = 5
};

/**
 * Takes the place of the line on standard error. It runs on whichever thread logs, several at once, and sometimes
 * under a lock of the library: it should return quickly and must not call the library.
 *
 * An error line that says in words why something failed (what the server answered, what kept a request from it, or
 * that nobody answered a call) carries those words as reason="...": they are meant for the user.
 */
typedef void (*QavraLoggingPrintFunction)(const char* tag, QavraLogLevel level, const char* module, const char* format,
                                          va_list args);

/** Installs the print function, or removes it (NULL). It is called only while the console is enabled. */
QAVRA_API QavraError qavra_logging_set_print_function(QavraLoggingPrintFunction function);

/** Drops the lines below a level; at first none are dropped. Errors: INVALID_ARGUMENT above FATAL. */
QAVRA_API QavraError qavra_logging_set_level(QavraLogLevel level);

/** Switches the console. It is on when the library is loaded, and qavra_init sets it from its options. */
QAVRA_API QavraError qavra_logging_set_console_enabled(int enabled);

/**
 * Starts writing log files into "logging" under the root, and deletes those dated before yesterday. qavra_init does
 * this when it is given a root. The first success holds for the life of the process: later calls change nothing.
 * Log files that cannot be written, as on a volume too small, are not an error here: a WARN line says so.
 *
 * Errors: INVALID_ARGUMENT for an empty or over-long root; FILE_OPEN_FAILED when a file is in a directory's place;
 * FILE_WRITE_FAILED when a directory cannot be made.
 */
QAVRA_API QavraError qavra_logging_initialize(const char* log_root_dir);

/**
 * Writes a finished text to the log file only.
 *
 * Errors: INVALID_ARGUMENT for a bad level, an empty module or a NULL text; NOT_INITIALIZED without log files.
 */
QAVRA_API QavraError qavra_logging_write(QavraLogLevel level, const char* module, const char* text);

/**
 * Formats a line of at most 4095 characters for the file and the console. A NULL or empty tag stands for "QAVRA_".
 *
 * Errors: INVALID_ARGUMENT for a bad level, an empty module or a NULL format; LOG_WRITE_FAILED when formatting
 * fails; RESOURCE_EXHAUSTED when tag and message together are too long.
 */
QAVRA_API QavraError qavra_logging_print(const char* tag, QavraLogLevel level, const char* module, const char* format,
                                         ...) __attribute__((format(printf, 4, 5)));

/**
 * Moves the buffered lines into the day's file before it returns. Errors: NOT_INITIALIZED without log files;
 * LOG_WRITE_FAILED while lines cannot be written, as on a full volume: those of the block that failed are lost.
 */
QAVRA_API QavraError qavra_logging_flush(void);

/**
 * Writes the log files and the raw dumps into one zip file, and blocks until that is done. It holds
 * "runtime-logging.zip" and, if there are dumps, "runtime-media-raw-dump.zip"; a path inside the "logging" directory,
 * and what was there before, are left out of them. Concurrent calls take turns, also those of other processes that
 * share the log root. A link at the path leads to its target, which is replaced, and stays. The zip is written beside
 * the file it replaces, under a hidden name of its own, and takes its place, with its permissions, only once it is
 * complete, so a failure or a kill leaves that as it was.
 *
 * Errors: NOT_INITIALIZED without log files; FILE_READ_FAILED, also when the "logging" directory has gone;
 * FILE_WRITE_FAILED, also for a path that holds, or leads to, something other than a regular file, which is left as
 * it was.
 */
QAVRA_API QavraError qavra_logging_export(const char* output_path);

/**
 * Uploads that zip file to the object storage that the discovery service leads to, blocking until that is done, and
 * writes the id of the upload, such as "08-15-02-347". Only then are the uploaded dumps deleted; running dumps go on
 * in new directories. Concurrent calls take turns. The zip is made in the temporary directory (TMPDIR), as
 * "qavra-upload-TIME-XXXXXX.zip", readable by this user only, and removed at the end; one that an upload which was
 * killed left is removed when the logs start next, but not one of an upload that is still under way.
 *
 * Errors: those of qavra_logging_export; HTTP_TRANSPORT_FAILED; LOG_UPLOAD_ENDPOINT_RESPONSE_INVALID;
 * LOG_UPLOAD_TOKEN_RESPONSE_INVALID; S3_UPLOAD_FAILED; UPLOAD_TOKEN_EXPIRED after one retry; INVALID_ARGUMENT if the
 * id does not fit, which shows only after the upload.
 */
QAVRA_API QavraError qavra_logging_upload(char* log_id, int32_t capacity);

QAVRA_END_DECLS

#endif /* QAVRA_LOGGING_H */
