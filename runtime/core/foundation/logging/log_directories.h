/// The directory tree under the log root.
#pragma once

#include <qavra/error.h>

#include <ctime>
#include <string>

namespace qavra::foundation::logging {

/// Paths of this many bytes or more are refused.
inline constexpr std::size_t kPathLimit = 4096;

struct LogDirectories {
  std::string logging;
  std::string crash;
  std::string xlog;
  std::string xlog_cache;
};

QavraError create_log_directories(const char* root, LogDirectories& out);

/// Errors: INVALID_ARGUMENT at the path limit.
QavraError qavra_logging_build_child_path(std::string& out, const std::string& parent, const char* child);

/// Creates a directory with its parents unless it exists, and logs which.
/// Errors: INVALID_ARGUMENT, FILE_OPEN_FAILED (something else has the name), FILE_WRITE_FAILED.
QavraError qavra_logging_ensure_directory(const char* path);

/// Deletes the day files of any day but today and yesterday.
void qavra_logging_clean_expired_xlogs(const LogDirectories& directories, std::time_t now);

}  // namespace qavra::foundation::logging
