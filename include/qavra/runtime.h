/* Starting and stopping the library, and what build it is. */
#ifndef QAVRA_RUNTIME_H
#define QAVRA_RUNTIME_H

#include <qavra/error.h>

QAVRA_BEGIN_DECLS

typedef struct QavraInitOptions {
  const char* app_id;           /**< May be NULL or empty, but qavra_conn_connect needs one. */
  const char* endpoint;         /**< URL of the connection service. NULL or empty: the built-in default. */
  const char* log_root_dir;     /**< Log files go into "logging" under it. NULL or empty: no log files. */
  uint32_t console_log_enabled; /**< Non-zero: log lines also go to standard error, or to the print function. */
} QavraInitOptions;

/**
 * Starts the library. Connections, the accepting service, inputs and outputs need this; devices, codecs and
 * pipelines do not. The options are read during the call only. Any thread; of concurrent calls exactly one succeeds.
 *
 * Errors: ALREADY_INITIALIZED; those of qavra_logging_initialize and qavra_transport_init.
 */
QAVRA_API QavraError qavra_init(const QavraInitOptions* options);

/**
 * Stops the library and flushes the log. While a connection, an input, an output or the accepting service is alive
 * it logs a refusal and does nothing. It waits for a running network diagnosis for less than a second, and then leaves
 * it to end alone, which it does within the time-out of its probe. Logging stays as it is, and qavra_init may be called
 * again. A process may also exit without this call. Any thread.
 */
QAVRA_API void qavra_uninit(void);

/**
 * Switches the log lines that follow received frames from a connection to its outputs, and say why one is dropped.
 * The switch is off after qavra_init. Any thread.
 *
 * Errors: NOT_INITIALIZED.
 */
QAVRA_API QavraError qavra_set_media_trace_enabled(int enabled);

/** Writes 1 or 0, the state of that switch. Any thread. Errors: NOT_INITIALIZED. */
QAVRA_API QavraError qavra_get_media_trace_enabled(int* out_enabled);

typedef struct QavraBuildInfo {
  const char* semver_base;      /**< "1.2.3" */
  const char* semver_effective; /**< "1.2.3-alpha.YYYYMMDDHHMMSS" */
  const char* commit_hash;      /**< 40 hexadecimal digits; all zero in a build from a source archive. */
  int32_t commit_count;
  const char* build_branch;
  const char* build_time_utc; /**< "YYYY-MM-DDTHH:MM:SSZ" */
  const char* version_string; /**< All of the above in one word. */
} QavraBuildInfo;

/** The description of this build: static, never NULL. Any thread. */
QAVRA_API const QavraBuildInfo* qavra_build_info_get(void);

/** The version_string of that description. */
QAVRA_API const char* qavra_build_version_string(void);

QAVRA_END_DECLS

#endif /* QAVRA_RUNTIME_H */
