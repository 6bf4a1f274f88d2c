/*
 * Builds the directory tree under the log root and deletes day files that are neither today's nor
 * yesterday's. create_log_directories() works out all paths first, then removes links, and only
 * then creates what does not exist, so a path that is too long is refused before anything below
 * the root is touched. The clean-up goes by the date in a file's name, not by its time stamp, and
 * treats the two day-file directories alike.
 */
#include "foundation/logging/log_directories.h"

#include <filesystem>

#include "foundation/clock.h"
#include "foundation/file.h"
#include "foundation/logger.h"
#include "foundation/logging/day_files.h"
#include "foundation/text.h"

namespace qavra::foundation::logging {
namespace {

namespace fs = std::filesystem;

constexpr Logger kLog{"logging"};

std::string yesterday_of(std::tm day) {
  day.tm_hour = 12;  // Noon is on the same date whatever daylight saving does.
  day.tm_min = day.tm_sec = 0;
  // mktime() brings the date back into range: on the first of a month the day becomes 0, which is
  // the last day of the month before.
  day.tm_mday -= 1;
  // Lets mktime() find out whether daylight saving applied on that day, instead of taking over
  // today's flag.
  day.tm_isdst = -1;
  // The empty string fails the size check in qavra_logging_clean_expired_xlogs, which then deletes
  // nothing.
  return std::mktime(&day) == -1 ? "" : date_stamp(day);
}

int qavra_logging_clean_expired_xlogs_in_directory(const std::string& directory, const std::string& today,
                                                   const std::string& yesterday) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) return 0;
  const auto entries = list_directory(directory);
  if (!entries) {
    kLog.warn("step=startup_cleanup dir=%s status=iterate_failed", directory.c_str());
    return 0;
  }

  int deleted = 0;
  for (const fs::path& path : *entries) {
    const std::string name = path.filename();
    const auto date = date_of_day_file(name);
    // A name without a day file's date is left alone. A file dated tomorrow is deleted, since only
    // the two given dates are kept.
    if (!date || date == today || date == yesterday || !fs::is_regular_file(path, error)) continue;
    if (fs::remove(path, error)) {
      kLog.info("step=startup_cleanup status=deleted file=%s", name.c_str());
      ++deleted;
    } else {
      kLog.warn("step=startup_cleanup status=delete_failed file=%s", name.c_str());
    }
  }
  return deleted;
}

}  // namespace

QavraError qavra_logging_build_child_path(std::string& out, const std::string& parent, const char* child) {
  // `out` is written even when the path is refused: 4095 bytes pass, 4096 do not.
  out = fs::path(parent) / child;
  return out.size() < kPathLimit ? QAVRA_ERROR_OK : QAVRA_ERROR_INVALID_ARGUMENT;
}

QavraError create_log_directories(const char* root, LogDirectories& out) {
  if (const QavraError error = qavra_logging_ensure_directory(root)) return error;
  // The order matters, as the last three paths are built on out.logging. The chain stops at the
  // first path that is refused.
  if (qavra_logging_build_child_path(out.logging, root, "logging") ||
      qavra_logging_build_child_path(out.crash, out.logging, "crash") ||
      qavra_logging_build_child_path(out.xlog, out.logging, "xlog") ||
      qavra_logging_build_child_path(out.xlog_cache, out.logging, "xlog_cache")) {
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  // The directories that the log writes in are ours: a link among them would lead its files out of the root. The
  // application's crash reports are its own business.
  for (const std::string* directory : {&out.logging, &out.xlog, &out.xlog_cache}) {
    if (remove_link(*directory)) kLog.warn("[ensure_directory] replaced path=%s reason=link", directory->c_str());
  }
  // The directory "logging" needs no entry of its own, because it is created as the parent of
  // these.
  for (const std::string* directory : {&out.xlog, &out.xlog_cache, &out.crash}) {
    if (const QavraError error = qavra_logging_ensure_directory(directory->c_str())) return error;
  }
  return QAVRA_ERROR_OK;
}

QavraError qavra_logging_ensure_directory(const char* path) {
  if (!is_non_empty(path)) {
    kLog.error("[ensure_directory] failed reason=invalid_path");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  std::error_code error;
  if (fs::exists(path, error)) {
    if (!fs::is_directory(path, error)) {
      kLog.error("[ensure_directory] failed path=%s reason=exists_check error=%d", path, error.value());
      return QAVRA_ERROR_FILE_OPEN_FAILED;
    }
    kLog.info("[ensure_directory] done path=%s status=exists", path);
    return QAVRA_ERROR_OK;
  }
  fs::create_directories(path, error);
  // The error code decides, not the return value, which is also false when the directory has come
  // into being since the check above.
  if (error) {
    kLog.error("[ensure_directory] failed path=%s reason=create_directories error=%d", path, error.value());
    return QAVRA_ERROR_FILE_WRITE_FAILED;
  }
  kLog.info("[ensure_directory] done path=%s status=created", path);
  return QAVRA_ERROR_OK;
}

void qavra_logging_clean_expired_xlogs(const LogDirectories& directories, std::time_t now) {
  const std::string today = date_stamp(local_time(now));
  const std::string yesterday = yesterday_of(local_time(now));
  // time() gives -1 when it fails. Without a good pair of dates every day file would look expired,
  // so nothing is deleted at all.
  if (now == -1 || today.size() != kDateSize || yesterday.size() != kDateSize) {
    kLog.warn("step=startup_cleanup status=skipped reason=clock_unavailable");
    return;
  }
  int deleted = qavra_logging_clean_expired_xlogs_in_directory(directories.xlog, today, yesterday);
  deleted += qavra_logging_clean_expired_xlogs_in_directory(directories.xlog_cache, today, yesterday);
  kLog.info("step=startup_cleanup status=done keep=%s,%s deleted=%d", today.c_str(), yesterday.c_str(), deleted);
}

}  // namespace qavra::foundation::logging
